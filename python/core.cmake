# The checked layer of the Python package (python/src/core.*): plain C++ over the library.
add_library(pointkit_pycore STATIC ${CMAKE_CURRENT_LIST_DIR}/src/core.cpp)
target_include_directories(pointkit_pycore PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(pointkit_pycore PUBLIC pointkit)
set_target_properties(pointkit_pycore PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Drawing onto caller's images is bound when the library declares it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../pointlist/mrk.h POINTKIT_RENDER_ONTO_DECL
     REGEX "mrkRenderOntoWith")
if(POINTKIT_RENDER_ONTO_DECL)
  target_compile_definitions(pointkit_pycore PRIVATE POINTKIT_HAVE_RENDER_ONTO)
endif()
