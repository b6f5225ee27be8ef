# The installer programs: "Orvane Setup" (the install engine, its window and
# the data it carries: the payload cabinet of the application folder, the
# uninstaller and the licence agreement) and "uninstall" (the same engine,
# uninstall only), both built into the build folder beside the application.

pkg_check_modules(GCAB REQUIRED IMPORTED_TARGET libgcab-1.0)
enable_language(ASM)

set(ORVANE_MAKER_URL "" CACHE STRING "The maker's web address the setup window names when it lacks its agreement")

set(PELLIUM_INSTALLER_DIR ${CMAKE_SOURCE_DIR}/installer)
add_library(installer_engine STATIC
  ${PELLIUM_INSTALLER_DIR}/engine.cpp
  ${PELLIUM_INSTALLER_DIR}/folders.cpp
  ${PELLIUM_INSTALLER_DIR}/cabinet.cpp
  ${PELLIUM_INSTALLER_DIR}/unpack_target.cpp
  ${PELLIUM_INSTALLER_DIR}/install.cpp
  ${PELLIUM_INSTALLER_DIR}/register.cpp
  ${PELLIUM_INSTALLER_DIR}/uninstall.cpp
  ${PELLIUM_INSTALLER_DIR}/entry.cpp
  ${PELLIUM_INSTALLER_DIR}/lock.cpp
  ${PELLIUM_INSTALLER_DIR}/resources.cpp)
target_link_libraries(installer_engine PUBLIC pellium_core PkgConfig::GCAB)

add_library(installer_window STATIC ${PELLIUM_INSTALLER_DIR}/window.cpp)
target_link_libraries(installer_window PUBLIC installer_engine)
target_compile_definitions(installer_window PRIVATE ORVANE_MAKER_URL="${ORVANE_MAKER_URL}")

# The packer runs on the build machine.
add_executable(pack_payload ${PELLIUM_INSTALLER_DIR}/pack_payload.cpp)
target_link_libraries(pack_payload PRIVATE PkgConfig::GCAB)

# The payload: the application folder as it is at build time (the program,
# the assets and the FFmpeg folder), repacked at every build; the cabinet is
# rewritten only when it changes.
set(ORVANE_PAYLOAD ${CMAKE_BINARY_DIR}/installer/payload.cab)
# In a ThreadSanitizer build the packer carries the sanitizer too, and it
# reports races inside GLib's own threads (libgcab's): they are not ours, and
# the packer is a build tool, so its reports are turned off there.
set(PELLIUM_PACKER_ENV "")
if(PELLIUM_TSAN)
  set(PELLIUM_PACKER_ENV ${CMAKE_COMMAND} -E env TSAN_OPTIONS=report_bugs=0)
endif()
add_custom_target(orvane_payload ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installer
  COMMAND ${PELLIUM_PACKER_ENV} $<TARGET_FILE:pack_payload> ${ORVANE_PAYLOAD} ${CMAKE_BINARY_DIR}
    Pellium assets ffmpeg
  BYPRODUCTS ${ORVANE_PAYLOAD}
  COMMENT "Packing the application folder"
  VERBATIM)
# Whatever the program's library waits for (the brand font, other assets of
# the folder) is in place before the folder is packed.
add_dependencies(orvane_payload pack_payload pellium_core)
# Targets that lay out parts of the application folder add themselves to
# this list; the payload is packed after them (and after the program).
set_property(GLOBAL APPEND PROPERTY PELLIUM_APP_FOLDER_TARGETS)
function(pellium_payload_after_app_folder)
  get_property(targets GLOBAL PROPERTY PELLIUM_APP_FOLDER_TARGETS)
  if(TARGET Pellium)
    list(APPEND targets Pellium)
  endif()
  foreach(t ${targets})
    if(TARGET ${t})
      add_dependencies(orvane_payload ${t})
    endif()
  endforeach()
  if(TARGET test_installer)
    target_link_libraries(test_installer PRIVATE installer_window)
    add_dependencies(test_installer orvane_setup orvane_uninstall test_box_answers)
  endif()
  if(TARGET bench_installer)
    target_link_libraries(bench_installer PRIVATE installer_engine)
    target_compile_definitions(bench_installer PRIVATE PELLIUM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_installer orvane_setup)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pellium_payload_after_app_folder)

# A toolkit plugin with which the tests answer the real programs' boxes
# (tests/support/box_answers); built for the tests only, never installed.
add_library(test_box_answers MODULE ${CMAKE_SOURCE_DIR}/tests/support/box_answers/box_answers.cpp)
target_link_libraries(test_box_answers PRIVATE Qt6::Widgets)
set_target_properties(test_box_answers PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-plugins/generic)

add_executable(orvane_uninstall ${PELLIUM_INSTALLER_DIR}/main_uninstall.cpp)
target_link_libraries(orvane_uninstall PRIVATE installer_engine)
set_target_properties(orvane_uninstall PROPERTIES OUTPUT_NAME uninstall
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(ORVANE_UNINSTALLER ${CMAKE_BINARY_DIR}/uninstall)
set(ORVANE_AGREEMENT ${PELLIUM_INSTALLER_DIR}/agreement.txt)
set(PAYLOAD ${ORVANE_PAYLOAD})
set(UNINSTALLER ${ORVANE_UNINSTALLER})
set(AGREEMENT ${ORVANE_AGREEMENT})
configure_file(${PELLIUM_INSTALLER_DIR}/setup_resources.S.in ${CMAKE_BINARY_DIR}/installer/setup_resources.S @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/installer/setup_resources.S PROPERTIES
  OBJECT_DEPENDS "${ORVANE_PAYLOAD};${ORVANE_UNINSTALLER};${ORVANE_AGREEMENT}")

add_executable(orvane_setup ${PELLIUM_INSTALLER_DIR}/main_setup.cpp ${CMAKE_BINARY_DIR}/installer/setup_resources.S)
target_link_libraries(orvane_setup PRIVATE installer_window)
set_target_properties(orvane_setup PROPERTIES OUTPUT_NAME "Orvane Setup"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(orvane_setup orvane_payload orvane_uninstall)
