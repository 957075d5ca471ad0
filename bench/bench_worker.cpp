// Measures the worker through its binary, each figure against a reference taken in the
// same run, and prints Markdown table rows (# | figure | measured | reference | ratio | goal).
//
//   bench-worker ingest   --worker BIN --model FILE --data-dir DIR [--packets N] [--runs N]
//   bench-worker overhead --worker BIN --model FILE --wav FILE --data-dir DIR [--runs N]
//   bench-worker memory   --worker BIN --model FILE [--runs N]
//   bench-worker latency  --worker BIN --model FILE --wav FILE
//   bench-worker keepup   --worker BIN --model FILE
//   bench-worker builds   --worker LABEL=BIN [--worker LABEL=BIN...] --model FILE [--runs N]
//
// ingest:   silent packets for 1 track, then for 1000 tracks round robin, from a file into
//           the worker (model load excluded) against cat reading the same file.
// overhead: a speech stream fed at full speed; the worker's wall time after the model load
//           against the sum of the "inference_ms" it reports.
// memory:   VmHWM with 0, 100 and 1000 idle tracks and one 15 s utterance; VmRSS of tracks
//           that have spoken once and are idle again.
// latency:  the speech stream paced by the wall clock; each final's "emitted_at_ms" against
//           the sending of the utterance's last voiced packet.
// keepup:   1, then 2 tracks speaking at the same time, paced by the wall clock: how long
//           after the last packet the worker is done, and how fast it reads the stream.
// builds:   the "inference_ms" of a 5 s final from workers of different builds, taken in
//           turn run by run, each against the first one named; and their CPU time.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "worker_driver.h"

namespace {

struct options {
    std::string figure;
    std::string worker;
    std::vector<std::string> workers;  // every --worker, in order
    std::string model;
    std::string wav;
    std::string data_dir = ".";
    std::size_t packets = 200000;
    int runs = 5;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "bench-worker: %s\nusage: bench-worker ingest|overhead|memory|latency|keepup|builds --worker BIN "
                 "--model FILE [--wav FILE] [--data-dir DIR] [--packets N] [--runs N]\n",
                 problem.c_str());
    std::exit(2);
}

options parse_options(int argc, char** argv) {
    options o;
    if (argc < 2) usage("name a figure");
    o.figure = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--worker") o.workers.push_back(value);
        else if (arg == "--model") o.model = value;
        else if (arg == "--wav") o.wav = value;
        else if (arg == "--data-dir") o.data_dir = value;
        else if (arg == "--packets") o.packets = std::stoul(value);
        else if (arg == "--runs") o.runs = std::max(1, std::stoi(value));
        else usage("unknown option " + arg);
    }
    if (o.workers.empty() || o.model.empty()) usage("--worker and --model are required");
    o.worker = o.workers.front();
    return o;
}

std::string track_name(std::size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "t%04zu", index);
    return name;
}

// The speech stream's packets: the WAV cut into 20 ms packets, with one more second of
// silence so the last utterance ends by silence.
std::vector<std::string> speech_packets(const std::string& wav) {
    std::string pcm = read_wav_pcm(wav);
    pcm.resize(pcm.size() - pcm.size() % packet_bytes);
    pcm.append(50 * packet_bytes, '\0');
    std::vector<std::string> packets;
    for (std::size_t at = 0; at < pcm.size(); at += packet_bytes) {
        packets.push_back(pcm.substr(at, packet_bytes));
    }
    return packets;
}

// ---- ingest

// Milliseconds from the worker's "model_loaded" line to its exit.
double time_worker_after_load(const std::string& worker, const std::string& input_file) {
    worker_child child = start_worker(worker, input_file);
    line_reader reader{child.output, {}};
    read_until_type(reader, "model_loaded");
    const double loaded = steady_ms();
    if (finish_worker(child) != 0) throw std::runtime_error("the worker did not exit cleanly");
    return steady_ms() - loaded;
}

void write_ingest_stream(const std::string& path, const std::string& model, std::size_t packets,
                         std::size_t tracks) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string silence(packet_bytes, '\0');
    const std::uint64_t base_ms = 1700000000000ull;
    std::string chunk = load_model_packet(model);
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint64_t k = i / tracks;  // the packet's index within its track
        chunk += audio_packet("bench", track_name(i % tracks), k * 20000, base_ms + k * 20, silence);
        if (chunk.size() > (1 << 20)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    chunk += shutdown_packet();
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void run_ingest(const options& o) {
    const double audio_s = static_cast<double>(o.packets) * packet_ms / 1000.0;
    double one_track_us = 0;
    for (std::size_t tracks : {std::size_t{1}, std::size_t{1000}}) {
        const std::string path = o.data_dir + "/ingest-" + std::to_string(tracks) + ".bin";
        write_ingest_stream(path, o.model, o.packets, tracks);
        time_program_on_file({"cat"}, path);  // into the page cache
        std::vector<double> worker_ms, cat_ms;
        for (int r = 0; r < o.runs; ++r) {
            cat_ms.push_back(time_program_on_file({"cat"}, path));
            worker_ms.push_back(time_worker_after_load(o.worker, path));
        }
        const double w = median(worker_ms), c = median(cat_ms);
        const double per_packet_us = w * 1000.0 / static_cast<double>(o.packets);
        const double realtime = audio_s / (w / 1000.0);
        const std::string figure =
            "Ingest, " + std::to_string(tracks) + (tracks == 1 ? " track" : " tracks") + ": " +
            std::to_string(o.packets) + " silent 20 ms packets";
        const std::string measured =
            fmt("%.0f ms", w) + ": " + fmt("%.0f packets/s", o.packets / (w / 1000.0)) + ", " +
            fmt("%.2f µs a packet", per_packet_us) + ", " +
            fmt("%.0f s of audio a second", realtime) +
            (tracks == 1 ? fmt(" = %.0f× real time", realtime)
                         : fmt(" = the silence of %.0f live tracks", realtime));
        if (tracks == 1) {
            one_track_us = per_packet_us;
            row("1", figure, measured, fmt("cat: %.0f ms", c), fmt("%.1f× cat", w / c),
                "≥ 5000× real time");
        } else {
            row("1", figure, measured, fmt("cat: %.0f ms", c),
                fmt("%.1f× cat; ", w / c) + fmt("%.2f× the 1-track cost a packet", per_packet_us / one_track_us),
                "cost a packet independent of tracks (≈ 1.0×)");
        }
        std::remove(path.c_str());
    }
}

// ---- overhead

void run_overhead(const options& o) {
    if (o.wav.empty()) usage("overhead needs --wav");
    const std::vector<std::string> packets = speech_packets(o.wav);
    const std::string path = o.data_dir + "/overhead.bin";
    {
        std::string stream = load_model_packet(o.model);
        stream += frame_packet(R"({"type":"start_session","session":{"id":"bench"}})");
        const std::uint64_t base_ms = 1700000000000ull;
        for (std::size_t k = 0; k < packets.size(); ++k) {
            stream += audio_packet("bench", "speaker", k * 20000, base_ms + k * 20, packets[k]);
        }
        stream += stop_session_packet("bench");
        stream += shutdown_packet();
        write_file(path, stream);
    }
    std::vector<double> wall, inference, share;
    std::size_t decodes = 0;
    for (int r = 0; r < o.runs; ++r) {
        worker_child child = start_worker(o.worker, path);
        line_reader reader{child.output, {}};
        read_until_type(reader, "model_loaded");
        const double loaded = steady_ms();
        double inference_ms = 0;
        std::size_t count = 0;
        for (std::string line; read_line(reader, line);) {
            const auto message = nlohmann::json::parse(line);
            if (message.value("type", "") != "hypothesis") continue;
            inference_ms += message.at("inference_ms").get<double>();
            ++count;
        }
        if (finish_worker(child) != 0) throw std::runtime_error("the worker did not exit cleanly");
        const double w = steady_ms() - loaded;
        wall.push_back(w);
        inference.push_back(inference_ms);
        share.push_back((w - inference_ms) / w);
        decodes = count;
    }
    const double audio_s = static_cast<double>(packets.size()) * packet_ms / 1000.0;
    row("2", fmt("Overhead: %.1f s speech stream at full speed, ", audio_s) + std::to_string(decodes) +
                 " transcripts",
        fmt("worker wall time after the load: %.0f ms", median(wall)),
        fmt("Σ inference_ms: %.0f ms", median(inference)),
        fmt("worker's own share %.2f %%", 100.0 * median(share)) +
            fmt(" (%.1f ms)", median(wall) - median(inference)),
        "< 1 %");
    std::remove(path.c_str());
}

// ---- memory

struct memory_figure {
    long long hwm = 0;  // bytes
    long long rss = 0;
};

// A worker with the model loaded, fed by feed(); VmHWM and VmRSS are read once the reply
// to a barrier says every packet before it is done.

template <typename Feed>
memory_figure measure_worker_memory(const options& o, Feed&& feed) {
    worker_child child = start_worker(o.worker);
    line_reader reader{child.output, {}};
    write_all(child.input, load_model_packet(o.model));
    read_until_type(reader, "model_loaded");
    memory_figure figure;
    // A reader thread keeps the worker's output drained while we feed it.
    std::thread drain([&] {
        std::string line;
        while (read_line(reader, line)) {
            if (line.find("\"type\":\"benchmark\"") != std::string::npos) break;
        }
    });
    feed(child);
    write_all(child.input, barrier_packet());
    drain.join();
    figure.hwm = proc_status_bytes(child.pid, "VmHWM");
    figure.rss = proc_status_bytes(child.pid, "VmRSS");
    write_all(child.input, shutdown_packet());
    if (finish_worker(child) != 0) throw std::runtime_error("the worker did not exit cleanly");
    return figure;
}

void feed_idle_tracks(const worker_child& child, std::size_t tracks) {
    const std::string silence(packet_bytes, '\0');
    std::string bytes;
    for (std::uint64_t k = 0; k < 30; ++k) {  // 600 ms each: past the 400 ms pre-roll
        for (std::size_t t = 0; t < tracks; ++t) {
            bytes += audio_packet("bench", track_name(t), k * 20000, 1700000000000ull + k * 20, silence);
        }
        write_all(child.input, bytes);
        bytes.clear();
    }
}

// One utterance of voiced audio on the track (final by size at 15 s), then a second of
// silence.
void feed_utterance(const worker_child& child, const std::string& track, double seconds) {
    const std::string voiced = voiced_pcm(seconds);
    const std::string silence(packet_bytes, '\0');
    std::uint64_t us = 0;
    std::string bytes;
    for (std::size_t at = 0; at + packet_bytes <= voiced.size(); at += packet_bytes, us += 20000) {
        bytes += audio_packet("bench", track, us, us / 1000, voiced.substr(at, packet_bytes));
    }
    for (int k = 0; k < 50; ++k, us += 20000) bytes += audio_packet("bench", track, us, us / 1000, silence);
    write_all(child.input, bytes);
}

std::string mb(long long bytes) { return fmt("%.1f MB", static_cast<double>(bytes) / 1e6); }

void run_memory(const options& o) {
    std::vector<double> hwm[3];
    const std::size_t counts[3] = {0, 100, 1000};
    for (int r = 0; r < std::min(o.runs, 3); ++r) {
        for (int c = 0; c < 3; ++c) {
            const memory_figure m = measure_worker_memory(
                o, [&](const worker_child& child) { feed_idle_tracks(child, counts[c]); });
            hwm[c].push_back(static_cast<double>(m.hwm));
        }
    }
    const double base = median(hwm[0]);
    for (int c = 0; c < 3; ++c) {
        const double h = median(hwm[c]);
        if (c == 0) {
            row("3", "Memory: model loaded, no track", "VmHWM " + mb(static_cast<long long>(h)), "—",
                "—", "—");
            continue;
        }
        const double per_track = (h - base) / static_cast<double>(counts[c]);
        row("3", "Memory: " + std::to_string(counts[c]) + " idle tracks (600 ms of silence each)",
            "VmHWM " + mb(static_cast<long long>(h)) + fmt(", %.0f B a track over no track", per_track),
            "pre-roll: 25600 B a track", fmt("%.2f× the pre-roll", per_track / 25600.0),
            "pre-roll + a small constant");
    }

    // One 15 s utterance; then four more tracks that speak 15 s once and fall idle.
    const memory_figure after_first = measure_worker_memory(
        o, [&](const worker_child& child) { feed_utterance(child, "first", 15.0); });
    const memory_figure after_four = measure_worker_memory(o, [&](const worker_child& child) {
        feed_utterance(child, "first", 15.0);
        for (int t = 0; t < 4; ++t) {
            feed_utterance(child, "spoke" + std::to_string(t), 15.0);
        }
    });
    row("3", "Memory: one 15 s utterance (decoded)",
        "VmHWM " + mb(after_first.hwm) + ", " + mb(after_first.hwm - static_cast<long long>(base)) +
            " over no track",
        "its samples: 0.96 MB", "—", "—");
    const double kept = static_cast<double>(after_four.rss - after_first.rss) / 4.0;
    row("3", "Memory: an idle track after one 15 s utterance (VmRSS, 4 tracks)",
        fmt("%.0f B a track", kept) + fmt(" (%.2f MB)", kept / 1e6), "pre-roll: 25600 B a track",
        fmt("%.1f× the pre-roll", kept / 25600.0), "pre-roll + a small constant");
}

// ---- latency

void run_latency(const options& o) {
    if (o.wav.empty()) usage("latency needs --wav");
    const std::vector<std::string> packets = speech_packets(o.wav);
    std::vector<bool> voiced(packets.size());
    for (std::size_t k = 0; k < packets.size(); ++k) {
        voiced[k] = pcm_is_voiced(packets[k].data(), packets[k].size());
    }

    worker_child child = start_worker(o.worker);
    line_reader reader{child.output, {}};
    write_all(child.input, load_model_packet(o.model));
    read_until_type(reader, "model_loaded");

    std::vector<nlohmann::json> hypotheses;
    std::thread collect([&] {
        for (std::string line; read_line(reader, line);) {
            auto message = nlohmann::json::parse(line);
            if (message.value("type", "") == "hypothesis") hypotheses.push_back(std::move(message));
        }
    });

    // Each packet goes out when its last sample would have been captured.
    std::vector<double> sent_ms(packets.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < packets.size(); ++k) {
        std::this_thread::sleep_until(start + std::chrono::microseconds((k + 1) * 20000));
        const double now = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        sent_ms[k] = now;
        write_all(child.input, audio_packet("bench", "speaker", k * 20000,
                                            static_cast<std::uint64_t>(now) - 20, packets[k]));
    }
    write_all(child.input, stop_session_packet("bench"));
    write_all(child.input, shutdown_packet());
    ::close(child.input);
    child.input = -1;
    collect.join();
    finish_worker(child);

    std::vector<double> excesses;
    int number = 0;
    for (const nlohmann::json& f : hypotheses) {
        if (!f.value("final", false)) continue;
        ++number;
        const std::uint64_t end_us = f.at("audio_end_us").get<std::uint64_t>();
        // The utterance's last voiced packet: the latest voiced one ending by its end.
        std::size_t last = packets.size();
        for (std::size_t k = 0; k < packets.size() && (k + 1) * 20000 <= end_us; ++k) {
            if (voiced[k]) last = k;
        }
        if (last == packets.size()) continue;
        const double voice_sent = sent_ms[last];
        const double latency = static_cast<double>(f.at("emitted_at_ms").get<std::uint64_t>()) - voice_sent;
        const double inference = f.at("inference_ms").get<double>();
        const double excess = latency - 750.0 - inference;
        excesses.push_back(excess);
        // A partial of the same utterance whose audio goes past the voice was decoded
        // in the silence that makes the final, and the final's packet waited for it.
        std::string cause;
        for (const nlohmann::json& p : hypotheses) {
            if (p.value("final", true) || p.at("audio_start_us") != f.at("audio_start_us")) continue;
            if (p.at("audio_end_us").get<std::uint64_t>() <= (last + 1) * 20000) continue;
            const double p_end = static_cast<double>(p.at("emitted_at_ms").get<std::uint64_t>()) - voice_sent;
            const double p_start = p_end - p.at("inference_ms").get<double>();
            cause = fmt("; a partial decoded %.0f", p_start) + fmt("..%.0f ms into the silence", p_end);
        }
        row("4", "Latency, utterance " + std::to_string(number) +
                     fmt(" (voice ends at %.2f s)", static_cast<double>(last + 1) * 0.02),
            fmt("%.0f ms after its last voiced packet", latency),
            fmt("750 ms + inference_ms %.0f ms", inference), fmt("excess %+.0f ms", excess) + cause,
            "excess ≈ 0 (+10 ms: the rule is met by the packet ending 760 ms after the voice)");
    }
    row("4", "Latency: median excess over " + std::to_string(excesses.size()) + " finals",
        fmt("%+.0f ms", median(excesses)), "750 ms + inference_ms", "—", "≈ 0");
}

// ---- keepup

// Paces 5 s of voiced audio and 1 s of silence on each track at once, then stops the
// session; waits at most cap_s for "session_stopped" and then ends the worker.
void keepup_run(const options& o, std::size_t tracks, double cap_s) {
    const std::string voiced = voiced_pcm(5.0);
    std::string pcm = voiced.substr(0, voiced.size() - voiced.size() % packet_bytes);
    pcm.append(50 * packet_bytes, '\0');
    const std::size_t packets = pcm.size() / packet_bytes;

    worker_child child = start_worker(o.worker);
    line_reader reader{child.output, {}};
    write_all(child.input, load_model_packet(o.model));
    read_until_type(reader, "model_loaded");

    std::atomic<std::size_t> decodes{0};
    std::atomic<std::uint64_t> furthest_us{0};  // the latest audio a transcript covered
    std::atomic<double> stopped_at{-1};
    std::thread collect([&] {
        for (std::string line; read_line(reader, line);) {
            const auto message = nlohmann::json::parse(line);
            const std::string type = message.value("type", "");
            if (type == "hypothesis") {
                ++decodes;
                furthest_us = std::max(furthest_us.load(), message.at("audio_end_us").get<std::uint64_t>());
            } else if (type == "session_stopped") {
                stopped_at = steady_ms();
            }
        }
    });

    // A worker that falls behind stops reading, and a blocked write would hold up the
    // pacing: the sender has a thread of its own, and the clock is the schedule's.
    const auto start = std::chrono::steady_clock::now();
    const double started_ms = steady_ms();
    const double scheduled_end_ms = started_ms + static_cast<double>(packets) * packet_ms;
    std::thread send([&] {
        try {
            for (std::size_t k = 0; k < packets; ++k) {
                std::this_thread::sleep_until(start + std::chrono::microseconds((k + 1) * 20000));
                std::string bytes;
                for (std::size_t t = 0; t < tracks; ++t) {
                    bytes += audio_packet("bench", track_name(t), k * 20000, wall_ms() - 20,
                                          pcm.substr(k * packet_bytes, packet_bytes));
                }
                write_all(child.input, bytes);
            }
            write_all(child.input, stop_session_packet("bench"));
        } catch (const std::exception&) {
            // The worker was ended for being too far behind.
        }
    });
    while (stopped_at < 0 && steady_ms() - scheduled_end_ms < cap_s * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool finished = stopped_at >= 0;
    const double covered_s = static_cast<double>(furthest_us) / 1e6;
    const double elapsed_s = (steady_ms() - started_ms) / 1000.0;
    if (!finished) ::kill(child.pid, SIGKILL);  // our own child, far behind the stream
    send.join();
    if (finished) write_all(child.input, shutdown_packet());
    ::close(child.input);  // the collector reads to the end of the output
    child.input = -1;
    collect.join();
    finish_worker(child);

    const std::string figure = "Keeping up: " + std::to_string(tracks) +
                               (tracks == 1 ? " track" : " tracks speaking at once") +
                               ", real time (5 s voiced + 1 s silence each)";
    if (finished) {
        row("5", figure, fmt("done %.2f s after the stream's end", (stopped_at - scheduled_end_ms) / 1000.0),
            std::to_string(decodes.load()) + " transcripts", "keeps up", "done ≈ one decode after the stream");
    } else {
        row("5", figure,
            fmt("not done %.0f s after the stream's end", cap_s) +
                fmt(": transcribed up to %.2f s of the 6 s", covered_s),
            std::to_string(decodes.load()) + " transcripts" + fmt(" in %.0f s", elapsed_s),
            fmt("reads %.2f s of audio a second", covered_s / elapsed_s), "done ≈ one decode after the stream");
    }
}

void run_keepup(const options& o) {
    keepup_run(o, 1, 20.0);
    keepup_run(o, 2, 20.0);
}

// ---- builds

struct labelled_worker {
    std::string label;
    worker_child child;
    line_reader reader;
};

void run_builds(const options& o) {
    std::vector<labelled_worker> builds;
    for (const std::string& labelled : o.workers) {
        const std::size_t eq = labelled.rfind('=');  // labels may hold '='
        if (eq == std::string::npos) usage("builds takes --worker LABEL=BIN");
        labelled_worker b{labelled.substr(0, eq), start_worker(labelled.substr(eq + 1)), {}};
        b.reader.fd = b.child.output;
        write_all(b.child.input, load_model_packet(o.model));
        read_until_type(b.reader, "model_loaded");
        builds.push_back(std::move(b));
    }
    const std::string warm = voiced_pcm(1.0), pcm = voiced_pcm(5.0);
    for (labelled_worker& b : builds) worker_final_inference(b.child, b.reader, warm, "warm-up");

    std::vector<std::vector<double>> ms(builds.size());
    std::vector<double> cpu_before;
    for (labelled_worker& b : builds) cpu_before.push_back(proc_cpu_seconds(b.child.pid));
    for (int r = 0; r < o.runs; ++r) {
        // A different build goes first each run, so a drift of the load is shared.
        for (std::size_t n = 0; n < builds.size(); ++n) {
            const std::size_t i = (n + static_cast<std::size_t>(r)) % builds.size();
            ms[i].push_back(worker_final_inference(builds[i].child, builds[i].reader, pcm,
                                                   "run" + std::to_string(r)));
        }
    }
    // Each utterance is decoded twice: the partial at 0.5 s and the final.
    std::vector<double> cpu_per_decode;
    for (std::size_t i = 0; i < builds.size(); ++i) {
        cpu_per_decode.push_back((proc_cpu_seconds(builds[i].child.pid) - cpu_before[i]) /
                                 (2.0 * o.runs));
    }
    for (labelled_worker& b : builds) {
        write_all(b.child.input, shutdown_packet());
        finish_worker(b.child);
    }
    for (std::size_t i = 0; i < builds.size(); ++i) {
        std::vector<double> ratios;
        for (int r = 0; r < o.runs; ++r) ratios.push_back(ms[i][r] / ms[0][r]);
        row("6", "Decode 5 s, build: " + builds[i].label,
            fmt("inference_ms %.0f", median(ms[i])) + fmt(" (CPU %.2f s a decode)", cpu_per_decode[i]),
            i == 0 ? std::string("(the reference)") : "build: " + builds[0].label,
            fmt("%.3f", median(ratios)) + " (median of " + std::to_string(ratios.size()) +
                " paired runs)",
            "the fastest is the default");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_options(argc, argv);
    try {
        if (o.figure == "ingest") run_ingest(o);
        else if (o.figure == "overhead") run_overhead(o);
        else if (o.figure == "memory") run_memory(o);
        else if (o.figure == "latency") run_latency(o);
        else if (o.figure == "keepup") run_keepup(o);
        else if (o.figure == "builds") run_builds(o);
        else usage("unknown figure " + o.figure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-worker: %s\n", e.what());
        return 1;
    }
    return 0;
}
