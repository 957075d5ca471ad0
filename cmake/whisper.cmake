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
  # -DGGML_BLAS=OFF choose the others. A cross build keeps ggml's own choice (neither),
  # and the CUDA build is the one the host ships (below).
  if(NOT CMAKE_CROSSCOMPILING AND NOT STT_CUDA)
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
  if(STT_CUDA)
    # ggml links the driver library (libcuda.so.1, nvcuda.dll) only for its virtual-memory
    # pool of temporary buffers. Linked, the worker cannot even start where no NVIDIA
    # driver is installed; without it the CUDA runtime loads the driver when there is one,
    # and the worker falls back to the CPU when there is none. ggml then takes its
    # cudaMalloc-based pool instead.
    set(GGML_CUDA_NO_VMM ON CACHE BOOL "" FORCE)
    # NCCL only spreads one model over several GPUs; the worker runs its model on one,
    # and Windows has no NCCL.
    set(GGML_CUDA_NCCL OFF CACHE BOOL "" FORCE)
    # The shipped executable runs on the hosts' CPUs, not the build machine's: ggml's CPU
    # back end (the fallback without a GPU, and the CPU side of a GPU decode) gets the
    # instruction sets the Windows cross build takes, not the build machine's own.
    # Not forced: -DGGML_NATIVE=ON or other -DGGML_<ISA> values choose otherwise.
    set(GGML_NATIVE OFF CACHE BOOL "ggml: optimize the build for the current system")
    foreach(isa SSE42 AVX AVX2 FMA F16C)
      set(GGML_${isa} ON CACHE BOOL "ggml: enable ${isa}")
    endforeach()
  endif()
  add_subdirectory(${STT_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
endif()
