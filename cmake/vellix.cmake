# Helpers shared by every extension module of the package.

# vellix_module(<dotted.name>): builds the extension module importable as <dotted.name>, links the
# shared core library, lays it out in the stage folder and installs it at its package path.
# A module listed without its source is a configuration error: a misspelt or removed module must
# fail the build, not leave the package one module short.
function(vellix_module dotted)
  string(REPLACE "." "/" rel ${dotted})
  set(file ${PROJECT_SOURCE_DIR}/src/${rel}.cpp)
  set(dir ${PROJECT_SOURCE_DIR}/src/${rel})
  if(EXISTS ${dir}/module.cpp)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  elseif(EXISTS ${file})
    set(sources ${file})
  else()
    message(FATAL_ERROR "vellix_module(${dotted}): neither src/${rel}.cpp nor src/${rel}/module.cpp exists")
  endif()
  vellix_add_extension(${dotted} ${sources})
endfunction()

# vellix_add_extension(<dotted.name> sources...): the module target itself; also used for the
# test-only modules.
function(vellix_add_extension dotted)
  string(REPLACE "." "_" target ${dotted})
  string(REPLACE "." "/" rel ${dotted})
  get_filename_component(leaf ${rel} NAME)
  get_filename_component(pkgdir ${rel} DIRECTORY)
  Python_add_library(${target} MODULE WITH_SOABI ${ARGN})
  target_link_libraries(${target} PRIVATE vellix_core)
  target_precompile_headers(${target} REUSE_FROM vellix_pch)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${VELLIX_STAGE}/${pkgdir})
  install(TARGETS ${target} LIBRARY DESTINATION ${pkgdir})
endfunction()

# Copies the package's Python files, templates and pictures into the stage folder on every build and
# installs them beside the modules.
function(vellix_stage_python)
  add_custom_target(vellix_stage_python ALL
    COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src -DDST=${VELLIX_STAGE}
            -P ${PROJECT_SOURCE_DIR}/cmake/stage_python.cmake
    COMMENT "Staging Python files")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/orvo_vellix DESTINATION .
          FILES_MATCHING PATTERN "*.py" REGEX "/templates/")
endfunction()
