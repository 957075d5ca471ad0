#pragma once
// A look at a model file before whisper.cpp's loader reads it.

#include <string>

// True when the file holds whole sections as whisper.cpp's loader reads them (header,
// mel filters, vocabulary, then whole tensors up to the end of the file). The loader is
// safe with well-formed files only; a damaged one can leak a model's worth of memory,
// write past a stack array or ask for gigabytes, so such a file is refused before it.
bool model_file_is_whole(const std::string& path);
