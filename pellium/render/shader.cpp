/*
 * Holds the GLSL sources that draw the ring picture and writes the switches they are compiled
 * with. VERT covers the whole viewport, while REGION_VERT covers only the disc's annulus or a box
 * around the parts drawn, so fewer fragments run. FRAG takes no varyings and finds its place from
 * gl_FragCoord, so both vertex shaders lead to the same colour at a pixel they both cover.
 * ring_defines turns a RingVariant into the macros that REGION_VERT and FRAG test; a program needs
 * the same text in both, or a part could be left without fragments. The 38, 242 and 280 unit
 * measures shape both shaders and must change together.
 */
#include "pellium/render/shader.h"

namespace pellium {

// Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3) in clip space. The long side passes
// through (1, 1), so the whole -1..1 square lies inside and the rest is clipped away. A single
// triangle has no diagonal across the picture along which pixel quads would be shaded twice. It
// takes a draw of three vertices from index 0 and reads no buffers, though a core profile still
// wants a vertex array object bound. The raw string opens directly with #version because GLSL
// allows only white space and comments before it. No macro is tested here, so the text of
// ring_defines makes no difference.
const char* const VERT = R"glsl(#version 330 core
// One triangle that covers the whole viewport, made from the vertex index.
void main() {
    float x = gl_VertexID == 1 ? 3.0 : -1.0;
    float y = gl_VertexID == 2 ? 3.0 : -1.0;
    gl_Position = vec4(x, y, 0.0, 1.0);
}
)glsl";

// The disc alone takes 6 * REGION_SIDES vertices: side 7 is made from indices 42 to 47, and the
// last side closes the ring through the modulo. The box takes six. REGION_SIDES must be at least
// 3, since cos(pi / 2) would put the outer corners at infinity. With a 1280 x 720 target, iUnit 1,
// no offset and iStripHalf 300, c is (640, 398) and r is 243; the strip's box runs from (339, 89)
// to (941, 147), and with the disc it grows to (339, 89)..(941, 641). Both shapes wind
// counter-clockwise. Only the disc alone reads iAnnulus, only the box reads iStripHalf.
const char* const REGION_VERT = R"glsl(#version 330 core
// The place a ring program is drawn over, in pixels with y up, from the same
// layout uniforms the fragment shader reads. Each place reaches a pixel
// beyond what its part can light (the rim's smoothing reaches half a pixel
// out), so every pixel left out would get nothing from the picture.
uniform vec2 iResolution;
uniform float iUnit;
uniform vec2 iOffset;
uniform float iStripHalf;
uniform vec2 iAnnulus;  // the disc's pass: inner and outer radius in pixels

const int SIDES = REGION_SIDES;

void main() {
    // The disc's centre: 38 layout units above the layout's centre.
    vec2 c = vec2(0.5 * iResolution.x + iOffset.x, 0.5 * iResolution.y + iOffset.y + 38.0 * iUnit);
    float r = 242.0 * iUnit + 1.0;
    vec2 p;
#if PART_DISC && !PART_STRIP
    // The annulus between two polygons: the outer one's sides touch the
    // circle of radius iAnnulus.y (at most r), the inner one's corners lie on
    // the circle of radius iAnnulus.x, so every pixel between the circles is
    // covered. Side q is two triangles, (inner q, outer q, inner q + 1) and
    // (inner q + 1, outer q, outer q + 1); a corner's index is taken modulo
    // SIDES, so the triangles meeting at a corner share it exactly and no
    // pixel is drawn twice or missed between them. An inner radius of 0
    // makes the inner triangles empty and the rest a fan about the centre.
    int q = gl_VertexID / 6;
    int k = gl_VertexID - 6 * q;
    bool outer = k == 1 || k == 4 || k == 5;
    bool next = k == 2 || k == 3 || k == 5;
    int i = (q + (next ? 1 : 0)) % SIDES;
    float a = 6.283185307179586 * float(i) / float(SIDES);
    float radius = outer ? min(iAnnulus.y, r) / cos(3.141592653589793 / float(SIDES)) : iAnnulus.x;
    p = c + radius * vec2(cos(a), sin(a));
#else
    // The strip: 28 layout units either side of its centre line, 280 units
    // below the disc's centre, and iStripHalf units either side of the
    // disc's vertical centre line.
    float sx = iStripHalf * iUnit + 1.0;
    vec4 box = vec4(c.x - sx, c.y - 308.0 * iUnit - 1.0, c.x + sx, c.y - 252.0 * iUnit + 1.0);
#if PART_DISC
    box = vec4(min(box.xy, c - vec2(r)), max(box.zw, c + vec2(r)));
#endif
    // Two triangles: (x0, y0), (x1, y0), (x0, y1) and (x0, y1), (x1, y0), (x1, y1).
    int k = gl_VertexID;
    bool right = k == 1 || k == 4 || k == 5;
    bool top = k == 2 || k == 3 || k == 5;
    p = vec2(right ? box.z : box.x, top ? box.w : box.y);
#endif
    gl_Position = vec4(2.0 * p / iResolution - 1.0, 0.0, 1.0);
}
)glsl";

// Ring j is centred at axis fraction (j + 0.5) / n. With 100 rings, f = 0.505 gives x = 50 and t =
// 0, so ring 50 alone; f = 1 is held to j = 98, t = 1, so ring 99 alone and jj + 1 stays a real
// ring. With 3 rings per pixel at f = 0.5, lod is 1 and a cell holds 2 rings; the windows read
// cells 23 to 25 and 24 to 26, offsets 0 to 3 from the first fetch. A cell is at least half a
// window wide, so first, next and last cell cover it. Output is premultiplied, so blending must
// not apply alpha again.
const char* const FRAG = R"glsl(#version 330 core
// The ring picture. Layout units: the picture's height is 720 units at scale
// 1; the disc's radius is 242 units and its centre lies 38 units above the
// layout's centre; the waveform strip's centre line lies 280 units below the
// disc's centre. Places are measured in layout units with y growing downward.
//
// The switches (LINEAR, KERNEL, THIN, PYRAMID, PART_DISC, PART_STRIP,
// OWN_PRIMARIES) leave out
// code whose result cannot matter for the frames a program draws; what is
// left computes the disc as the whole shader does, expression for
// expression, from the same values gathered into fewer texels (the drive
// texture's rows 2 to 4, the axis and colour tables' neighbour pairs), so
// that the linear picture stays the same bit for bit. The 8-bit disc encodes
// its light by a polynomial within 0.02 of a code of the sRGB curve, so that
// it stays within one code of the whole shader's.
out vec4 fragColor;

uniform vec2 iResolution;   // target size in pixels
uniform float iAlpha;       // opacity (8-bit) or dimming (linear)
uniform float iUnit;        // pixels per layout unit
uniform float iBackdrop;    // above 0.5: the disc is opaque where it covers
uniform float iRings;       // ring count
uniform float iHead;        // next history column; the newest is iHead - 1
uniform float iWave;        // above 0.5: the waveform strip is drawn
uniform float iStripHalf;   // half the strip's width in layout units
uniform float iBlend;       // above 0.5: hue shift across ring boundaries
uniform float iSigma;       // rise kernel width in ring widths; 0: none
uniform float iLinear;      // 0: sRGB-encoded; 1: linear light x iScale
uniform float iScale;       // linear light to the picture's numbers
uniform float iPeak;        // most light a ring may have
uniform float iShape;       // not read
uniform float iInvert;      // above 0.5: the sound's axis runs from the rim in
uniform vec2 iStemBlend;    // not read
uniform vec2 iRectHalf;     // not read
uniform vec2 iOffset;       // layout centre from the picture's middle, pixels, y up

uniform sampler2D driveTex;   // MAX_RINGS x 5: ring drives, places, mean light, maxima; gathered
uniform sampler2D axisTex;    // 256 x 1: axis fractions at radius i / 255 and (i + 1) / 255
uniform sampler2D histTex;    // 512 x 1: waveform history (low, high, tone)
uniform sampler2D stripTex;   // 512 x 1: the 8-bit strip's encoded colour per history column
uniform sampler2D colourTex;  // LEG_N x 6: edge positions per leg, entries i and i + 1
uniform float iLeg[7];        // axis fractions bounding the colour table's legs
uniform mat3 iToOut;          // display primaries to the picture's primaries
uniform vec3 iMarker;         // the newest end's marker as written (linear: dimmed, times iScale)

// The colour at edge position s, largest channel 1: 0 red, 1 yellow, 2 green,
// 3 cyan, 4 blue, 5 magenta, 6 red again.
vec3 edge(float s) {
    if (s < 0.0) s += 6.0;
    s = mod(s, 6.0);
    float leg = floor(s);
    float u = s - leg;
    if (leg < 0.5) return vec3(1.0, u, 0.0);
    if (leg < 1.5) return vec3(1.0 - u, 1.0, 0.0);
    if (leg < 2.5) return vec3(0.0, 1.0, u);
    if (leg < 3.5) return vec3(0.0, 1.0 - u, 1.0);
    if (leg < 4.5) return vec3(u, 0.0, 1.0);
    return vec3(1.0, 0.0, 1.0 - u);
}

// Linear light in the picture's primaries at axis fraction f. The edge
// positions are interpolated along the leg, not the colours.
vec3 colourAt(float f) {
    f = clamp(f, 0.0, 1.0);
    // The leg's bounds are taken as the legs are passed, each from a fixed
    // place in iLeg, rather than read again at the leg found.
    int leg = 0;
    float lo = iLeg[0];
    float up = iLeg[1];
    for (int i = 1; i <= 5; ++i) {
        if (f >= iLeg[i] && iLeg[i + 1] > iLeg[i]) {  // empty legs are passed over
            leg = i;
            lo = iLeg[i];
            up = iLeg[i + 1];
        }
    }
    float span = up - lo;
    float p = (span > 0.0 ? clamp((f - lo) / span, 0.0, 1.0) : 0.0) * float(LEG_N - 1);
    int i0 = min(int(floor(p)), LEG_N - 2);
    vec2 ab = texelFetch(colourTex, ivec2(i0, leg), 0).rg;
#if OWN_PRIMARIES
    return edge(mix(ab.x, ab.y, p - float(i0)));
#else
    return iToOut * edge(mix(ab.x, ab.y, p - float(i0)));
#endif
}

// sRGB transfer function, input held to 0..1.
float enc(float c) {
    c = clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}

// Its inverse, unclamped.
float dec(float c) {
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

#if !LINEAR
// The sRGB transfer function within 5e-5 (a fiftieth of a code of an 8-bit
// picture): above the straight part a polynomial in the fourth root, two
// square roots in place of a pow.
float encNear(float c) {
    c = clamp(c, 0.0, 1.0);
    float q = sqrt(sqrt(c));
    float e = (((0.0764924974571757 * q - 0.3234316818625122) * q + 1.1120896146387178) * q
               + 0.19995362087595178) * q - 0.06508130912720789;
    return c <= 0.0031308 ? 12.92 * c : e;
}
#endif

vec3 emit(vec3 c) {
#if LINEAR
    return c * iScale;
#else
    return vec3(encNear(c.r), encNear(c.g), encNear(c.b));
#endif
}

// A ring's light at kernel value k from its row-0 texel v (drive, rise).
float lit(vec4 v, float k) {
    return min(v.r * (1.0 + (max(v.g, 1.0) - 1.0) * k), iPeak);
}

#if KERNEL && !THIN
// The rise kernel of a ring (row-0 texel v, mean light `mean`) at place rr
// along the radius.
float glow(vec4 v, float mean, float rr) {
    float w = max(v.a, 1e-6);
    float s = (rr - v.b) / w;
    float px = 1.0 / (w * 242.0 * iUnit);
    // The Gaussian widened by the pixel's width, its area kept.
    float var = iSigma * iSigma + px * px / 12.0;
    float k2 = (iSigma / sqrt(var)) * exp(-0.5 * s * s / var);
    float here = lit(v, k2);
    // Too thin to draw its shape against the pixel grid: its mean light.
    float e = smoothstep(0.25, 0.5, px);
    if (e <= 0.0) return here;
    return mix(here, mean, e);
}
#endif

// The pixel's centre in layout units, y down, from the layout's centre.
vec2 layoutPos() {
    vec2 fc = gl_FragCoord.xy;
    float x = (fc.x - (0.5 * iResolution.x + iOffset.x)) / iUnit;
    float y = ((iResolution.y - fc.y) - (0.5 * iResolution.y - iOffset.y)) / iUnit;
    return vec2(x, y);
}

#if PART_DISC
// Colour, brightness and cover of the disc at d (from the disc's centre).
void discLight(vec2 d, out vec3 colour, out float b, out float cover) {
    colour = vec3(0.0);
    b = 0.0;
    float r = length(d) / 242.0;
    cover = clamp((1.0 - r) * 242.0 * iUnit + 0.5, 0.0, 1.0);
    if (cover <= 0.0) {
        cover = 0.0;
        return;
    }
    float rr = min(r, 1.0);
    if (iInvert > 0.5) rr = 1.0 - rr;

    float pos = clamp(rr, 0.0, 1.0) * 255.0;
    int i0 = min(int(floor(pos)), 254);
    vec2 aa = texelFetch(axisTex, ivec2(i0, 0), 0).rg;
    float a0 = aa.x;
    float a1 = aa.y;
    float f = clamp(mix(a0, a1, pos - float(i0)), 0.0, 1.0);

    float n = clamp(floor(iRings + 0.5), 2.0, MAX_RINGS);
    float x = f * n - 0.5;
    float j = clamp(floor(x), 0.0, n - 2.0);
    float t = clamp(x - j, 0.0, 1.0);
    t = t * t * (3.0 - 2.0 * t);

    // Rings per pixel here; the axis table is straight between its entries.
    float span = n * (a1 - a0) * 255.0 / (242.0 * iUnit);

    int jj = int(j);
    // Both rings' light at the whole rise multiplier and their mean light.
    vec4 pair = texelFetch(driveTex, ivec2(jj, 2), 0);
    float h0 = pair.r;
    float h1 = pair.g;
    float l0 = h0;
    float l1 = h1;
#if KERNEL
    if (iSigma > 0.0) {
#if THIN
        // Every ring at most two pixels wide: e is 1, and mix(here, mean, 1)
        // is the mean light itself.
        l0 = pair.b;
        l1 = pair.a;
#else
        l0 = glow(texelFetch(driveTex, ivec2(jj, 0), 0), pair.b, rr);
        l1 = glow(texelFetch(driveTex, ivec2(jj + 1, 0), 0), pair.a, rr);
#endif
    }
#endif
    b = clamp(mix(l0, l1, t), 0.0, iPeak);

#if PYRAMID
    if (span > 1.0) {
        // More than one ring under the pixel: the brightest of them, from two
        // one-pixel windows a quarter pixel either side, so thin rings neither
        // vanish nor flicker.
        int lod = int(clamp(ceil(log2(span)) - 1.0, 0.0, ceil(log2(n))));
        float cell = float(1 << lod);  // exp2 of a whole number, exactly
        float last = floor((n - 1.0) / cell);
        // The two windows' cells, as the whole shader finds them; all lie
        // within five cells of the first (the windows together span at most
        // three cells and a rounding), held to the last: two fetches of the
        // gathered cells give every maximum (row 3 the rings' own light,
        // row 4 the pyramid's levels).
        int c[6];
        for (int w = 0; w < 2; ++w) {
            float mid = f * n + (w == 0 ? -0.25 : 0.25) * span;
            c[3 * w] = int(clamp(floor((mid - 0.5 * span) / cell), 0.0, last));
            c[3 * w + 2] = int(clamp(floor((mid + 0.5 * span) / cell), 0.0, last));
            c[3 * w + 1] = min(c[3 * w] + 1, c[3 * w + 2]);
        }
        int top = int(last);
        int m = int(MAX_RINGS);
        int start = lod == 0 ? 0 : m - ((2 * m) >> lod);
        int row = lod == 0 ? 3 : 4;
        vec4 p03 = texelFetch(driveTex, ivec2(start + c[0], row), 0);
        float p0 = p03.x;
        float p1 = p03.y;
        float p2 = p03.z;
        float p3 = p03.w;
        float p4 = texelFetch(driveTex, ivec2(start + min(c[0] + 4, top), row), 0).x;
        float q[6];
        for (int i = 0; i < 6; ++i) {
            int o = c[i] - c[0];
            q[i] = o == 0 ? p0 : (o == 1 ? p1 : (o == 2 ? p2 : (o == 3 ? p3 : p4)));
        }
        float peak = 0.0;
        peak += max(q[0], max(q[1], q[2]));
        peak += max(q[3], max(q[4], q[5]));
        peak *= 0.5;
        b = mix(b, clamp(peak, 0.0, iPeak), smoothstep(1.0, 2.0, span));
    }
#endif

    // The hue moves from one ring's to the next by the share of the light
    // each gives (without the kernel's shape, so the kernel never moves hue).
    float wa = (1.0 - t) * h0;
    float wb = t * h1;
    float fh = f;
    if (iBlend > 0.5 && wa + wb > 1e-6) fh = f + (wb / (wa + wb) - t) / n;
    colour = colourAt(fh);
}

vec4 disc(vec2 d) {
    vec3 colour;
    float b;
    float cover;
    discLight(d, colour, b, cover);
    if (cover <= 0.0) return vec4(0.0);
#if !LINEAR
    vec3 col = emit(colour * b);
    float a = iBackdrop >= 0.5 ? 1.0 : max(col.r, max(col.g, col.b));
    return vec4(col, iAlpha * cover * a);
#else
    // Dimmed as much as the 8-bit picture dims its brightest channel; the
    // cover alone is the alpha.
    float m = min(b, 1.0);
    float kk = iAlpha * (iBackdrop < 0.5 ? enc(m) : 1.0);
    float g = m > 1e-5 ? dec(enc(m) * kk) / m : kk;
    return vec4(emit(colour * b * g), cover);
#endif
}
#endif

#if PART_STRIP
// In the 8-bit picture the strip's colour of a history column is worked out
// once per column and frame (stripTex: the encoded colour), which keeps it
// within a code of the shader's own; the linear picture's, where a code is
// far finer near black, is the shader's own per pixel.
vec4 strip(vec2 d) {
    float S = iStripHalf;
    float q = (d.x + S) / (2.0 * S);
    float v = (280.0 - d.y) / 28.0;
    if (q < 0.0 || q > 1.0 || v < -1.0 || v > 1.0) return vec4(0.0);

    // The newest column at the right end, one column older per 1/511.
    float age = floor((1.0 - q) * 511.0);
    int column = int(mod(iHead - 1.0 - age + 1024.0, 512.0));
    vec3 hv = texelFetch(histTex, ivec2(column, 0), 0).rgb;
    float lo = 2.0 * hv.r - 1.0;
    float hi = 2.0 * hv.g - 1.0;

    // At least 1.5 pixels tall, smoothed over one pixel at each end.
    float px = 1.0 / (28.0 * iUnit);
    float mid = 0.5 * (lo + hi);
    lo = min(lo, mid - 0.75 * px);
    hi = max(hi, mid + 0.75 * px);
    float shape = clamp((v - lo) / px + 0.5, 0.0, 1.0) * clamp((hi - v) / px + 0.5, 0.0, 1.0);
    float fade = clamp(q / 0.08, 0.0, 1.0);
    float wave = shape * fade;
    float line = (1.0 - q) * 2.0 * S * iUnit < 2.0 ? 1.0 : 0.0;

#if !LINEAR
    vec3 col = mix(texelFetch(stripTex, ivec2(column, 0), 0).rgb, iMarker, line);
    return vec4(col, iAlpha * max(wave, line));
#else
    float tone = hv.b;
    bool grey = tone <= 0.01;
    vec3 col = emit(grey ? vec3(0.12) : colourAt(tone));
    float m = grey ? 0.12 : 1.0;
    col = col * dec(enc(m) * iAlpha * fade) / m;
    if (line > 0.5) return vec4(iMarker, 1.0);
    return vec4(col, shape);
#endif
}
#endif

void main() {
    vec2 p = layoutPos();
    vec2 d = vec2(p.x, p.y + 38.0);
#if PART_DISC && PART_STRIP
    vec4 c = disc(d);
    vec4 s = strip(d);
    // The strip over the disc, premultiplied.
    vec3 rgb = s.rgb * s.a + c.rgb * c.a * (1.0 - s.a);
    float a = s.a + c.a * (1.0 - s.a);
    fragColor = vec4(rgb, a);
#elif PART_DISC
    vec4 c = disc(d);
    fragColor = vec4(c.rgb * c.a, c.a);
#else
    vec4 s = strip(d);
    fragColor = vec4(s.rgb * s.a, s.a);
#endif
}
)glsl";

// The text belongs after a source's #version line and before its first #if. KERNEL, THIN and
// PYRAMID act only inside discLight, and THIN only while KERNEL is 1, so in a strip-only program
// they change nothing. A switch may drop code only where the full code would give the same light.
// PYRAMID, for instance, matters once more than one ring falls under a pixel: on a straight axis
// 121 rings at iUnit 1 make 0.5 rings per pixel and the branch is idle, but at iUnit 0.25 they
// make 2 and the peak replaces the blended light entirely. MAX_RINGS and LEG_N, which FRAG also
// uses, are not written here.
std::string ring_defines(const RingVariant& v) {
  // Testing for the one part that excludes the disc, rather than for those that include it, makes
  // any value other than strip or disc switch both parts on. The two flags can therefore not both
  // be 0. FRAG depends on that: its main falls through to strip() whenever PART_DISC is 0, and
  // strip() is compiled only under PART_STRIP, so a text with both at 0 would not compile.
  const bool disc = v.part != RingPart::strip;
  // With both flags on, FRAG lays the strip over the disc in one pass: a strip alpha of 0.25 keeps
  // 0.75 of the disc's premultiplied light. With one flag on, main writes that part alone, so
  // separate passes need the disc drawn first and the strip blended over it to give the same
  // order. REGION_VERT picks its annulus only when this flag is 0 and disc is 1.
  const bool strip = v.part != RingPart::disc;
  // An off switch is written out as 0 instead of being left out, because GLSL, unlike the C
  // preprocessor, does not take an undefined name in #if as 0 but treats it as an error. Wrapping
  // the first literal in std::string is what makes the + signs join text, as two plain character
  // pointers cannot be added. The newline ends the directive, so the next #define starts on its
  // own line.
  auto line = [](const char* name, bool on) { return std::string("#define ") + name + (on ? " 1\n" : " 0\n"); };
  // The names must match the #if tests letter for letter. LINEAR changes more than the transfer
  // curve: the 8-bit disc carries iAlpha in its alpha, while the linear one keeps cover alone
  // there and dims the light itself, so full light at iAlpha 0.5 is scaled by dec(0.5), about
  // 0.214. OWN_PRIMARIES drops the iToOut product, which leaves the colours unchanged only when
  // that matrix is the identity. REGION_SIDES comes from the C++ constant, so a vertex count taken
  // from the same constant fits the polygon: too few vertices leave a gap, and extra ones wrap
  // round and draw the first sides again.
  return line("LINEAR", v.linear) + line("KERNEL", v.kernel) + line("THIN", v.thin) + line("PYRAMID", v.pyramid) +
         line("PART_DISC", disc) + line("PART_STRIP", strip) + line("OWN_PRIMARIES", v.own_primaries) +
         "#define REGION_SIDES " + std::to_string(REGION_SIDES) + "\n";
}

}  // namespace pellium
