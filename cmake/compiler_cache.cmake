# The compiler cache, set by the build itself so that every machine and clone gets the same
# settings. Paths are keyed relative to the checkout and the working folder is left out of the
# hash, so that a clone in another folder hits what an earlier build cached; the shared
# precompiled header needs the sloppiness, and the debug paths are mapped so that a cached object
# names no other clone. Included by the main build and by the fuzz build (a second compiler).
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH velquin_checkout)
find_program(CCACHE ccache)
if(CCACHE)
  set(VELQUIN_CCACHE env CCACHE_BASEDIR=${velquin_checkout} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELQUIN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${VELQUIN_CCACHE})
  add_compile_options(-fdebug-prefix-map=${velquin_checkout}=.)
endif()
