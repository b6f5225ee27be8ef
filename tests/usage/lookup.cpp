// A name lookup that takes as long as the name says: "lookup-<ms>[-<any>].test"
// resolves to 127.0.0.1 after <ms> milliseconds, on whatever thread asks;
// every other name goes to the system's own lookup. It is defined in the
// test program itself, so the lookups of the libraries the program loads
// (libcurl's resolver thread, Qt's host lookup) call it in place of the C
// library's, and a slow resolver can be had without any network.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Lookup system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const std::string_view name = node ? node : "";
  if (name.starts_with("lookup-") && name.ends_with(".test")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(node + 7)));
    return system_lookup("127.0.0.1", service, hints, res);
  }
  return system_lookup(node, service, hints, res);
}
