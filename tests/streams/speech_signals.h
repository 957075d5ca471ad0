#pragma once
// Audio for the end-to-end track tests: speech made with espeak-ng at test time, and
// synthetic signals of known level. Everything is 16 kHz mono 16-bit.

#include <cstdint>
#include <string>
#include <vector>

using pcm_samples = std::vector<std::int16_t>;

// Speaks SSML text (e.g. "<speak>One.<break time=\"1200ms\"/>Two.</speak>") through
// scripts/speak.sh; fails the calling test and returns nothing when that fails.
pcm_samples spoken(const std::string& ssml);

// The samples of a 16 kHz mono 16-bit PCM WAV file; fails the test on any other format.
pcm_samples read_wav_samples(const std::string& path);

// A 440 Hz sine with a peak of 3000 (RMS about 0.065 of full scale): voiced.
pcm_samples tone(unsigned ms);

// A 100 Hz sine with a peak of 400 (RMS 0.0086): audible, but below the voice level.
pcm_samples hum(unsigned ms);

pcm_samples silence(unsigned ms);

// The parts one after the other.
pcm_samples join(const std::vector<pcm_samples>& parts);
