# whisper.cpp with ggml: an installed package when there is one (packagers),
# otherwise the pinned source that scripts/fetch-whisper.sh unpacked.
if(NOT STT_WHISPER_SOURCE_DIR)
  find_package(whisper CONFIG QUIET)
endif()

if(whisper_FOUND)
  message(STATUS "whisper.cpp: installed package ${whisper_DIR}")
else()
  if(NOT STT_WHISPER_SOURCE_DIR OR NOT EXISTS "${STT_WHISPER_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp not found: install it, or set STT_WHISPER_SOURCE_DIR "
                        "to the directory scripts/fetch-whisper.sh prints")
  endif()
  message(STATUS "whisper.cpp: building ${STT_WHISPER_SOURCE_DIR}")
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(GGML_CUDA ${STT_CUDA} CACHE BOOL "" FORCE)
  # The fastest CPU build in scripts/bench-pipeline.sh's comparison: kernels for this
  # machine's CPU, with OpenBLAS for the encoder's large products when it is installed.
  # Debian's OpenMP build of OpenBLAS shares GCC's OpenMP threads with ggml; with another
  # compiler's OpenMP runtime the two pools would compete, so only GCC builds take it;
  # sanitizer builds keep the plain CPU back end. Not forced: -DGGML_NATIVE=OFF and
  # -DGGML_BLAS=OFF choose the others. A cross build keeps ggml's own choice (neither).
  if(NOT CMAKE_CROSSCOMPILING)
    set(GGML_NATIVE ON CACHE BOOL "ggml: optimize the build for the current system")
    if(NOT DEFINED GGML_BLAS AND CMAKE_C_COMPILER_ID STREQUAL "GNU" AND NOT APPLE AND NOT WIN32
       AND NOT STT_SANITIZE)
      set(BLA_VENDOR OpenBLAS)
      find_package(BLAS QUIET)
      if(BLAS_FOUND)
        set(GGML_BLAS ON CACHE BOOL "ggml: use BLAS")
        set(GGML_BLAS_VENDOR OpenBLAS CACHE STRING "ggml: BLAS library vendor")
      endif()
    endif()
  endif()
  if(STT_CUDA AND NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    # GPU code for compute capability 8.6, plus PTX that later GPUs compile at load.
    set(CMAKE_CUDA_ARCHITECTURES "86-real;86-virtual" CACHE STRING "" FORCE)
  endif()
  add_subdirectory(${STT_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
endif()
