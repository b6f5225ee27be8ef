/*
 * Draws the ring picture with a fragment shader of its own, while the RingGL passed in still
 * supplies the frame plan, the clearing and the uniform values. The constructor builds the
 * program, looks up its uniform locations and makes an empty vertex array; each draw then runs
 * prepare, clear, uniforms, one triangle and finish in that order. In the shader each pixel is
 * turned into layout units, lit once as disc and once as strip, and the two are composited. No
 * texture is filled or bound here, so the samplers depend on the ring's work. Construction,
 * drawing and destruction all need a current OpenGL 3.3 core context.
 */
#include "tests/render/reference.h"

#include <QOpenGLFunctions_3_3_Core>

#include <stdexcept>

#include "pellium/render/shader.h"

namespace pellium::testing {

// For 64 rings and f = 0.5, x is 31.5, so rings 31 and 32 mix evenly. With iBlend on and lights
// 0.2 and 0.6, the shares are 0.1 and 0.3, and the hue moves by (0.75 - 0.5) / 64 towards ring 32.
// Where three rings share a pixel, lod is ceil(log2(3)) - 1 = 1: cells of two rings, so a window
// touches at most three cells and three fetches cover it. The pyramid lies end to end in row 1's
// red channel, level 1 from column 0 and level 2 from MAX_RINGS / 2; green holds level 0.
const char* const REFERENCE_FRAG = R"glsl(#version 330 core
// The ring picture. Layout units: the picture's height is 720 units at scale
// 1; the disc's radius is 242 units and its centre lies 38 units above the
// layout's centre; the waveform strip's centre line lies 280 units below the
// disc's centre. Places are measured in layout units with y growing downward.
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

uniform sampler2D driveTex;   // MAX_RINGS x 2: ring drives, places, mean light, maxima
uniform sampler2D axisTex;    // 256 x 1: axis fraction at radius i / 255
uniform sampler2D histTex;    // 512 x 1: waveform history (low, high, tone)
uniform sampler2D colourTex;  // LEG_N x 6: edge positions per leg
uniform float iLeg[7];        // axis fractions bounding the colour table's legs
uniform mat3 iToOut;          // display primaries to the picture's primaries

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
    int leg = 0;
    for (int i = 1; i <= 5; ++i) {
        if (f >= iLeg[i] && iLeg[i + 1] > iLeg[i]) leg = i;  // empty legs are passed over
    }
    float lo = iLeg[leg];
    float span = iLeg[leg + 1] - lo;
    float p = (span > 0.0 ? clamp((f - lo) / span, 0.0, 1.0) : 0.0) * float(LEG_N - 1);
    int i0 = min(int(floor(p)), LEG_N - 2);
    float a = texelFetch(colourTex, ivec2(i0, leg), 0).r;
    float b = texelFetch(colourTex, ivec2(i0 + 1, leg), 0).r;
    return iToOut * edge(mix(a, b, p - float(i0)));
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

vec3 enc3(vec3 c) {
    return vec3(enc(c.r), enc(c.g), enc(c.b));
}

vec3 emit(vec3 c) {
    return iLinear > 0.5 ? c * iScale : enc3(c);
}

// One red texel of a one-row texture.
float tex1(sampler2D t, int i) {
    return texelFetch(t, ivec2(i, 0), 0).r;
}

// A ring's light at kernel value k from its row-0 texel v (drive, rise).
float lit(vec4 v, float k) {
    return min(v.r * (1.0 + (max(v.g, 1.0) - 1.0) * k), iPeak);
}

// The rise kernel of ring k (row-0 texel v) at place rr along the radius.
float glow(int k, vec4 v, float rr) {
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
    return mix(here, texelFetch(driveTex, ivec2(k, 1), 0).g, e);
}

// The brightest mean light in cell c of pyramid level lod (lod 0: ring c).
float peakOf(int c, int lod) {
    if (lod == 0) return texelFetch(driveTex, ivec2(c, 1), 0).g;
    int m = int(MAX_RINGS);
    int start = m - ((2 * m) >> lod);
    return texelFetch(driveTex, ivec2(start + c, 1), 0).r;
}

// The pixel's centre in layout units, y down, from the layout's centre.
vec2 layoutPos() {
    vec2 fc = gl_FragCoord.xy;
    float x = (fc.x - (0.5 * iResolution.x + iOffset.x)) / iUnit;
    float y = ((iResolution.y - fc.y) - (0.5 * iResolution.y - iOffset.y)) / iUnit;
    return vec2(x, y);
}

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
    float a0 = tex1(axisTex, i0);
    float a1 = tex1(axisTex, i0 + 1);
    float f = clamp(mix(a0, a1, pos - float(i0)), 0.0, 1.0);

    float n = clamp(floor(iRings + 0.5), 2.0, MAX_RINGS);
    float x = f * n - 0.5;
    float j = clamp(floor(x), 0.0, n - 2.0);
    float t = clamp(x - j, 0.0, 1.0);
    t = t * t * (3.0 - 2.0 * t);

    // Rings per pixel here; the axis table is straight between its entries.
    float span = n * (a1 - a0) * 255.0 / (242.0 * iUnit);

    int jj = int(j);
    vec4 v0 = texelFetch(driveTex, ivec2(jj, 0), 0);
    vec4 v1 = texelFetch(driveTex, ivec2(jj + 1, 0), 0);
    float h0 = lit(v0, 1.0);
    float h1 = lit(v1, 1.0);
    float l0 = h0;
    float l1 = h1;
    if (iSigma > 0.0) {
        l0 = glow(jj, v0, rr);
        l1 = glow(jj + 1, v1, rr);
    }
    b = clamp(mix(l0, l1, t), 0.0, iPeak);

    if (span > 1.0) {
        // More than one ring under the pixel: the brightest of them, from two
        // one-pixel windows a quarter pixel either side, so thin rings neither
        // vanish nor flicker.
        int lod = int(clamp(ceil(log2(span)) - 1.0, 0.0, ceil(log2(n))));
        float cell = exp2(float(lod));
        float last = floor((n - 1.0) / cell);
        float peak = 0.0;
        for (int w = 0; w < 2; ++w) {
            float mid = f * n + (w == 0 ? -0.25 : 0.25) * span;
            int c0 = int(clamp(floor((mid - 0.5 * span) / cell), 0.0, last));
            int c2 = int(clamp(floor((mid + 0.5 * span) / cell), 0.0, last));
            int c1 = min(c0 + 1, c2);
            peak += max(peakOf(c0, lod), max(peakOf(c1, lod), peakOf(c2, lod)));
        }
        peak *= 0.5;
        b = mix(b, clamp(peak, 0.0, iPeak), smoothstep(1.0, 2.0, span));
    }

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
    if (iLinear <= 0.5) {
        vec3 col = emit(colour * b);
        float a = iBackdrop >= 0.5 ? 1.0 : max(col.r, max(col.g, col.b));
        return vec4(col, iAlpha * cover * a);
    }
    // Dimmed as much as the 8-bit picture dims its brightest channel; the
    // cover alone is the alpha.
    float m = min(b, 1.0);
    float kk = iAlpha * (iBackdrop < 0.5 ? enc(m) : 1.0);
    float g = m > 1e-5 ? dec(enc(m) * kk) / m : kk;
    return vec4(emit(colour * b * g), cover);
}

vec4 strip(vec2 d) {
    if (iWave <= 0.5) return vec4(0.0);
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
    float tone = hv.b;

    // At least 1.5 pixels tall, smoothed over one pixel at each end.
    float px = 1.0 / (28.0 * iUnit);
    float mid = 0.5 * (lo + hi);
    lo = min(lo, mid - 0.75 * px);
    hi = max(hi, mid + 0.75 * px);
    float shape = clamp((v - lo) / px + 0.5, 0.0, 1.0) * clamp((hi - v) / px + 0.5, 0.0, 1.0);
    float fade = clamp(q / 0.08, 0.0, 1.0);
    float wave = shape * fade;

    bool grey = tone <= 0.01;
    vec3 col = emit(grey ? vec3(0.12) : colourAt(tone));
    float line = (1.0 - q) * 2.0 * S * iUnit < 2.0 ? 1.0 : 0.0;
    vec3 marker = vec3(200.0, 200.0, 205.0) / 255.0;  // already encoded

    if (iLinear <= 0.5) {
        col = mix(col, marker, line);
        return vec4(col, iAlpha * max(wave, line));
    }
    float m = grey ? 0.12 : 1.0;
    col = col * dec(enc(m) * iAlpha * fade) / m;
    if (line > 0.5) {
        return vec4(vec3(dec(marker.r * iAlpha), dec(marker.g * iAlpha), dec(marker.b * iAlpha)) * iScale, 1.0);
    }
    return vec4(col, shape);
}

void main() {
    vec2 p = layoutPos();
    vec2 d = vec2(p.x, p.y + 38.0);
    vec4 c = disc(d);
    vec4 s = iWave > 0.5 ? strip(d) : vec4(0.0);
    // The strip over the disc, premultiplied.
    vec3 rgb = s.rgb * s.a + c.rgb * c.a * (1.0 - s.a);
    float a = s.a + c.a * (1.0 - s.a);
    fragColor = vec4(rgb, a);
}
)glsl";

// Throws std::runtime_error when the program does not link. The objects belong to the context
// current here, so later draws must run in that context or in one that can use its program; the
// vertex array is not shared between contexts.
ReferenceDraw::ReferenceDraw() {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  prog = gl.glCreateProgram();
  // The fragment shader declares no inputs and works from gl_FragCoord alone, so all it needs from
  // this stage is the triangle's position.
  shaders_[0] = _compile(VERT, GL_VERTEX_SHADER);
  // The text uses LEG_N and MAX_RINGS without declaring them, so it compiles only once they are
  // filled in. LEG_N has to become an integer: LEG_N - 2 is the upper limit of an int texel index,
  // which keeps i0 + 1 inside the row.
  shaders_[1] = _compile(_fill_placeholders(REFERENCE_FRAG), GL_FRAGMENT_SHADER);
  gl.glAttachShader(prog, shaders_[0]);
  gl.glAttachShader(prog, shaders_[1]);
  gl.glLinkProgram(prog);
  // Starts as a failure, so a status query that writes nothing is still reported as a failed link.
  GLint ok = GL_FALSE;
  gl.glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) throw std::runtime_error("the reference ring program does not link");
  // Slot i holds the location of UNIFORM_NAMES[i], the order in which the ring's uniforms() finds
  // them, so both must follow the same list. Uniforms the shader declares but does not read, such
  // as iShape, may be dropped by the linker and get -1; OpenGL silently ignores values set at
  // location -1, so these need no special case.
  for (int i = 0; i < UNIFORM_COUNT; ++i)
    loc.at[static_cast<std::size_t>(i)] = gl.glGetUniformLocation(prog, UNIFORM_NAMES[static_cast<std::size_t>(i)]);
  // The core profile refuses to draw without a bound vertex array, even though this one never gets
  // a buffer or attribute.
  gl.glGenVertexArrays(1, &vao_);
}

// Needs the constructor's context current. Deleting the program first detaches its shaders, so the
// two shader deletions take effect at once; a shader deleted while still attached would only be
// marked until the program goes.
ReferenceDraw::~ReferenceDraw() {
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  gl.glDeleteVertexArrays(1, &vao_);
  gl.glDeleteProgram(prog);
  gl.glDeleteShader(shaders_[0]);
  gl.glDeleteShader(shaders_[1]);
}

// Draws frame f at w x h pixels into the framebuffer the ring's steps leave bound. A null out
// means the 8-bit output of the colour model in use. The ring is not const: its own state takes
// part in the draw, so it must be usable in the same context as this program.
void ReferenceDraw::draw(RingGL& ring, const FrameValues& f, int w, int h, bool transparent, const Output* out) {
  // Declared outside the if so that it holds the default output until the function returns; out is
  // only a bare pointer into it.
  std::shared_ptr<const Output> sdr;
  if (!out) {
    sdr = sdr_output();
    out = sdr.get();
  }
  QOpenGLFunctions_3_3_Core& gl = _gl33();
  // Comes first because the uniforms need the plan's layout. It gets the same output as uniforms()
  // below, so that the colour table and the matrix, scale and peak belong together.
  const FramePlan plan = ring._prepare(f, w, h, *out);
  // Must precede the draw call, or it would wipe the picture just drawn.
  ring._clear(w, h, transparent);
  // Uniform values go to the program in use, so this has to come before uniforms(); otherwise they
  // would be written to whichever program was bound before.
  gl.glUseProgram(prog);
  // Passing this object's loc directs the ring's values to this program; locations looked up for
  // another program need not match.
  ring.uniforms(loc, f, *out, plan.layout);
  gl.glBindVertexArray(vao_);
  // Three vertices make one triangle, and the shader runs for each pixel it covers. At 1920 x 1080
  // with 1.5 pixels per unit and no offset, the disc's centre falls 57 pixels above the middle and
  // its radius is 363 pixels.
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  ring._finish();
}

}  // namespace pellium::testing
