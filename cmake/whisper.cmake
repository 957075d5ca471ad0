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
  if(STT_CUDA AND NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    # GPU code for compute capability 8.6, plus PTX that later GPUs compile at load.
    set(CMAKE_CUDA_ARCHITECTURES "86-real;86-virtual" CACHE STRING "" FORCE)
  endif()
  add_subdirectory(${STT_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
endif()
