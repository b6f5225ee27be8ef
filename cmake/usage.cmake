# The usage report's build settings: whether this is the shipped program
# (reports are then always sent) and the base address of the maker's web
# service. With no base address nothing is sent: reports wait in the outbox.
option(PELLIUM_RELEASE "Build the shipped program (usage reports always sent)" OFF)
set(PELLIUM_USAGE_API "" CACHE STRING "Base address (https) of the usage reports' web service")
if(PELLIUM_RELEASE)
  target_compile_definitions(pellium_core PUBLIC PELLIUM_RELEASE=1)
else()
  target_compile_definitions(pellium_core PUBLIC PELLIUM_RELEASE=0)
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/pellium/usage/client.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "PELLIUM_USAGE_API=\"${PELLIUM_USAGE_API}\"")
