/*
 * Puts two small GObject types between libgcab and the installer's sink: a GFile that holds only a
 * path string and a sink pointer, and an output stream that holds only the sink. The root comes
 * from unpack_target_new; names resolved against it give further targets, and replace on one of
 * those gives a stream whose writes end in UnpackSink::take. The sink pointer is copied from
 * object to object, so everything made from one root feeds the same sink. Paths serve for naming
 * and comparing; nothing here opens them.
 */
#include "installer/unpack_target.h"

#include <new>

namespace pellium::installer {
namespace {

// A GFile with a path and the sink: every file under it is the same
// stream into the sink; the unpacker opens and finishes the real files
// itself, between libgcab's file callbacks.
struct Target {
  // Has to stay the first member: the casts between GObject, GFile and Target reuse one address.
  GObject parent;
  // Borrowed: copied into every derived target and stream, and not released by target_finalize.
  UnpackSink* sink;
  char* path;
};
struct TargetClass {
  GObjectClass parent;
};

struct Stream {
  GFileOutputStream parent;
  UnpackSink* sink;
};
struct StreamClass {
  GFileOutputStreamClass parent;
};

// Declared early because make_target and target_replace need the type ids, while the registrations
// below need the init functions defined in between.
GType target_type();
GType stream_type();

Target* as_target(GFile* f) { return reinterpret_cast<Target*>(f); }

// The caller owns the returned reference. The path is copied, so callers may free their own string
// straight afterwards, as target_get_parent does.
GFile* make_target(UnpackSink* sink, const char* path) {
  auto* t = static_cast<Target*>(g_object_new(target_type(), nullptr));
  t->sink = sink;
  t->path = g_strdup(path);
  return G_FILE(t);
}

void target_finalize(GObject* object) {
  g_free(reinterpret_cast<Target*>(object)->path);
  // The object's class is the one registered here, so its parent is GObject's own, whose finalize
  // must run last because it ends the instance.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GFile* target_dup(GFile* f) { return make_target(as_target(f)->sink, as_target(f)->path); }
// Hash and equality both look at the path alone, so equal targets hash alike, as GFile requires.
guint target_hash(GFile* f) { return g_str_hash(as_target(f)->path); }
gboolean target_equal(GFile* a, GFile* b) { return g_strcmp0(as_target(a)->path, as_target(b)->path) == 0; }
gboolean target_is_native(GFile*) { return FALSE; }
gboolean target_has_uri_scheme(GFile*, const char*) { return FALSE; }
char* target_get_uri_scheme(GFile*) { return g_strdup("unpack"); }
char* target_get_basename(GFile* f) { return g_path_get_basename(as_target(f)->path); }
char* target_get_path(GFile* f) { return g_strdup(as_target(f)->path); }
char* target_get_uri(GFile* f) { return g_strconcat("unpack://", as_target(f)->path, nullptr); }
char* target_get_parse_name(GFile* f) { return g_strdup(as_target(f)->path); }
GFile* target_get_parent(GFile* f) {
  char* up = g_path_get_dirname(as_target(f)->path);
  GFile* parent = make_target(as_target(f)->sink, up);
  g_free(up);
  return parent;
}
// The names were checked before the unpack began: every one lies inside.
gboolean target_prefix_matches(GFile*, GFile*) { return TRUE; }
GFile* target_resolve_relative_path(GFile* f, const char* relative) {
  char* path = g_build_filename(as_target(f)->path, relative, nullptr);
  GFile* child = make_target(as_target(f)->sink, path);
  g_free(path);
  return child;
}
GFile* target_get_child_for_display_name(GFile* f, const char* name, GError**) {
  return target_resolve_relative_path(f, name);
}
// The unpacker makes the folders itself, through the file layer.
gboolean target_make_directory(GFile*, GCancellable*, GError**) { return TRUE; }
// The etag, backup and flag arguments are ignored because no file is replaced here. The stream
// gets no path either, so the sink must learn from elsewhere which file the bytes belong to.
GFileOutputStream* target_replace(GFile* f, const char*, gboolean, GFileCreateFlags, GCancellable*, GError**) {
  auto* s = static_cast<Stream*>(g_object_new(stream_type(), nullptr));
  s->sink = as_target(f)->sink;
  return G_FILE_OUTPUT_STREAM(s);
}

void target_iface_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GFileIface*>(g_iface);
  iface->dup = target_dup;
  iface->hash = target_hash;
  iface->equal = target_equal;
  iface->is_native = target_is_native;
  iface->has_uri_scheme = target_has_uri_scheme;
  iface->get_uri_scheme = target_get_uri_scheme;
  iface->get_basename = target_get_basename;
  iface->get_path = target_get_path;
  iface->get_uri = target_get_uri;
  iface->get_parse_name = target_get_parse_name;
  iface->get_parent = target_get_parent;
  iface->prefix_matches = target_prefix_matches;
  iface->resolve_relative_path = target_resolve_relative_path;
  iface->get_child_for_display_name = target_get_child_for_display_name;
  iface->make_directory = target_make_directory;
  iface->replace = target_replace;
}

void target_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = target_finalize; }

// A piece is taken whole or not at all, so there are no short writes. On false the GError carries
// only a general text; the sink holds the detailed one.
gssize stream_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable*, GError** error) {
  auto* s = reinterpret_cast<Stream*>(stream);
  if (!s->sink->take(buffer, count)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the unpacked bytes could not be written");
    return -1;
  }
  return static_cast<gssize>(count);
}

// Only writing is overridden, so closing a stream tells the sink nothing about the end of a file.
void stream_class_init(gpointer klass, gpointer) { G_OUTPUT_STREAM_CLASS(klass)->write_fn = stream_write; }

GType target_type() {
  // A type name can be registered once per process; the static local makes the first call do it
  // and later calls reuse the id, even across threads.
  static const GType type = [] {
    const GTypeInfo info = {sizeof(TargetClass), nullptr, nullptr, target_class_init, nullptr, nullptr,
                            sizeof(Target),      0,       nullptr, nullptr};
    GType t = g_type_register_static(G_TYPE_OBJECT, "PelliumUnpackTarget", &info, GTypeFlags(0));
    const GInterfaceInfo file = {target_iface_init, nullptr, nullptr};
    // Added before the id is handed out, so no Target can exist without its GFile side.
    g_type_add_interface_static(t, G_TYPE_FILE, &file);
    return t;
  }();
  return type;
}

GType stream_type() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(StreamClass), nullptr, nullptr, stream_class_init, nullptr, nullptr,
                            sizeof(Stream),      0,       nullptr, nullptr};
    return g_type_register_static(G_TYPE_FILE_OUTPUT_STREAM, "PelliumUnpackStream", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GFile* unpack_target_new(UnpackSink* sink, const std::string& path) { return make_target(sink, path.c_str()); }

}  // namespace pellium::installer
