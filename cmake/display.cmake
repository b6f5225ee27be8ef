# The display layer reads RandR outputs and their EDID from the X server.
find_package(X11 REQUIRED)
if(NOT TARGET X11::Xrandr)
  message(FATAL_ERROR "libxrandr-dev is needed (scripts/setup installs it)")
endif()
target_link_libraries(pellium_core PUBLIC X11::X11 X11::Xrandr)
