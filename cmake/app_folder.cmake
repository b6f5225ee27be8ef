# The application folder, laid out in the build folder as the program finds
# it beside itself: "assets" (the icon here; the fonts come from
# brand_font.cmake) and "ffmpeg/ffmpeg", a link to the FFmpeg program found
# when the build is configured. The test programs are built into the same
# folder and find both too.

find_program(PELLIUM_FFMPEG NAMES ffmpeg DOC "FFmpeg program linked into the application folder")
set(PELLIUM_APP_FFMPEG ${CMAKE_BINARY_DIR}/ffmpeg/ffmpeg)
if(PELLIUM_FFMPEG)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ffmpeg)
  file(CREATE_LINK ${PELLIUM_FFMPEG} ${PELLIUM_APP_FFMPEG} SYMBOLIC)
else()
  message(WARNING "ffmpeg not found: songs libsndfile cannot read will not open (scripts/setup installs ffmpeg)")
  file(REMOVE ${PELLIUM_APP_FFMPEG})
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PELLIUM_ICON ${CMAKE_BINARY_DIR}/assets/icon.png)
add_custom_command(
  OUTPUT ${PELLIUM_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/assets
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/app_icon.py ${PELLIUM_ICON} 256
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/app_icon.py
  COMMENT "Drawing the program icon"
  VERBATIM)
add_custom_target(pellium_icon ALL DEPENDS ${PELLIUM_ICON})
add_dependencies(pellium_core pellium_icon)
