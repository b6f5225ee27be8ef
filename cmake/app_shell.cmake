# The application shell's build settings: the web service's base address
# that the bug-report form lies under (HTTPS; a placeholder until the
# service exists). The program itself (the top CMakeLists' "Pellium" target
# over pellium/app/main.cpp) lands in the build folder beside "assets" and
# "ffmpeg", as it finds them in the application folder.
set(PELLIUM_API_BASE "https://orvane.invalid" CACHE STRING "Base address of the web service (HTTPS)")
target_compile_definitions(pellium_core PRIVATE PELLIUM_API_BASE="${PELLIUM_API_BASE}")

# The key poll of the floating picture reads the X server's keymap.
find_package(X11 REQUIRED)
target_link_libraries(pellium_core PUBLIC X11::X11)

# The self-check's tests put MPRIS players of their own on a private bus,
# with the same players the song-title tests use.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
  target_sources test_appwindow PRIVATE ${CMAKE_SOURCE_DIR}/tests/nowplaying/mpris_player.cpp)

# The end-to-end tests start the program itself.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL add_dependencies test_appwindow Pellium)
