# The brand typeface: "Orvane Display", made at build time from Inter Display
# Medium (Debian's fonts-inter, SIL Open Font License 1.1 with no Reserved
# Font Name) by renaming it with Debian's fonttools. The font and its licence
# text go into assets/fonts beside the program, where the program looks for
# them; the test programs are built into the same folder and find them too.

set(PELLIUM_BRAND_SOURCE_FONT /usr/share/fonts/opentype/inter/InterDisplay-Medium.otf
  CACHE FILEPATH "OFL font (without a Reserved Font Name) the brand typeface is made from")
set(PELLIUM_BRAND_SOURCE_COPYRIGHT /usr/share/doc/fonts-inter/copyright
  CACHE FILEPATH "Debian copyright file with the source font's licence text")

foreach(f ${PELLIUM_BRAND_SOURCE_FONT} ${PELLIUM_BRAND_SOURCE_COPYRIGHT})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "brand font: ${f} is missing (scripts/setup installs fonts-inter)")
  endif()
endforeach()

# Debian's fonttools lives in the system Python; a python3 earlier on PATH
# (a virtual environment, pyenv) may not have it, so each candidate is asked.
function(pellium_python_has_fonttools result candidate)
  execute_process(COMMAND ${candidate} -c "import fontTools"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(PELLIUM_FONTTOOLS_PYTHON NAMES python3
  PATHS /usr/bin NO_DEFAULT_PATH VALIDATOR pellium_python_has_fonttools)
find_program(PELLIUM_FONTTOOLS_PYTHON NAMES python3 VALIDATOR pellium_python_has_fonttools)
if(NOT PELLIUM_FONTTOOLS_PYTHON)
  message(FATAL_ERROR "brand font: no python3 with fontTools (scripts/setup installs fonttools)")
endif()

set(PELLIUM_FONT_OUT_DIR ${CMAKE_BINARY_DIR}/assets/fonts)
set(PELLIUM_BRAND_FONT ${PELLIUM_FONT_OUT_DIR}/OrvaneDisplay-Medium.otf)
set(PELLIUM_BRAND_LICENCE ${PELLIUM_FONT_OUT_DIR}/OFL.txt)

add_custom_command(
  OUTPUT ${PELLIUM_BRAND_FONT} ${PELLIUM_BRAND_LICENCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLIUM_FONT_OUT_DIR}
  COMMAND ${PELLIUM_FONTTOOLS_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/brand_font.py
    ${PELLIUM_BRAND_SOURCE_FONT} ${PELLIUM_BRAND_SOURCE_COPYRIGHT}
    ${PELLIUM_BRAND_FONT} ${PELLIUM_BRAND_LICENCE}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/brand_font.py
    ${PELLIUM_BRAND_SOURCE_FONT} ${PELLIUM_BRAND_SOURCE_COPYRIGHT}
  COMMENT "Making the brand typeface Orvane Display"
  VERBATIM)
add_custom_target(pellium_brand_font ALL DEPENDS ${PELLIUM_BRAND_FONT} ${PELLIUM_BRAND_LICENCE})
# Everything that links the program's library (the program, the tests) runs
# with the font in place.
add_dependencies(pellium_core pellium_brand_font)
