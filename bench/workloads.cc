// Benchmark workloads: generation of the Maildirs and the expected transmissions.
// A stamp file in each Maildir names what it holds, so a later run reuses the files.
#include "workloads.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

// The state only ever grows by a fixed step, wrapping at 64 bits, while the mixing works on a
// copy. The sequence thus depends on the seed and the number of calls alone, and one draw more or
// less changes all that follow.
std::uint64_t Rng::next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A bound of 0 gives 0 without drawing, so the state stays where it was.
std::uint64_t Rng::below(std::uint64_t bound) {
    return bound == 0 ? 0 : next() % bound;
}

// The top 53 bits fill a double's precision exactly. The largest result is 1 - 2^-53, so 1.0 -
// uniform() never reaches 0 and the logarithms below stay finite.
double Rng::uniform() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zoderaza_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

constexpr std::int64_t BASE_TIME = 1600000000;

// Words are drawn by index, so any change to this list changes the generated text. The stamps do
// not cover it: raise their version too, or old files are reused.
const char* const WORDS[] = {
    "the",     "mail",    "server",  "and",    "of",      "to",      "message", "a",
    "in",      "report",  "meeting", "Monday", "please",  "find",    "attached", "is",
    "for",     "we",      "will",    "thanks", "regards", "project", "budget",  "draft",
    "café",    "Grüße",   "naïve",   "review", "next",    "week",    "with",    "on",
    "release", "notes",   "build",   "test",   "results", "are",     "below",   "see",
};
constexpr int WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

// A line of body text; now and then one that begins with a dot or is a lone dot.
std::string body_line(Rng& rng) {
    // Of 200 values, 0 gives the lone dot, 1 to 7 an empty line, 8 to 10 a dot-led line and the
    // rest plain text.
    std::uint64_t kind = rng.below(200);
    if (kind == 0)
        return ".";
    if (kind < 8)
        return "";
    std::string line = kind < 11 ? "." : "";
    // The width, 20 to 76 bytes, is a minimum: the last word may run past it, to 84 bytes at most
    // (75, a space and an eight-byte word).
    std::size_t width = 20 + rng.below(57);
    while (line.size() < width) {
        if (!line.empty() && line != ".")
            line += ' ';
        line += WORDS[rng.below(WORD_COUNT)];
    }
    return line;
}

// The header ends its lines with a bare LF even when the body uses CR LF; its last, empty line
// separates the two.
std::string header(Rng& rng, std::int64_t mtime, int serial) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "Return-Path: <sender%d@example.org>\n"
                  "Received: from mx%d.example.net (mx%d.example.net [192.0.2.%d])\n"
                  "\tby mail.example.com with ESMTP id %08llx; %lld\n"
                  "From: Sender %d <sender%d@example.org>\n"
                  "To: bench@example.com\n"
                  "Subject: %s %s %s\n"
                  "Message-ID: <%016llx@example.org>\n"
                  "MIME-Version: 1.0\n"
                  "Content-Type: text/plain; charset=utf-8\n"
                  "\n",
                  serial % 97, serial % 7, serial % 7, serial % 250,
                  static_cast<unsigned long long>(rng.next() & 0xffffffff),
                  static_cast<long long>(mtime), serial % 97, serial % 97,
                  WORDS[rng.below(WORD_COUNT)], WORDS[rng.below(WORD_COUNT)],
                  WORDS[rng.below(WORD_COUNT)], static_cast<unsigned long long>(rng.next()));
    return text;
}

// The size is a lower bound, since whole lines are added until it is reached. A size no larger
// than the header gives the header alone.
std::string text_message(Rng& rng, std::int64_t mtime, int serial, std::size_t size, bool crlf) {
    std::string message = header(rng, mtime, serial);
    while (message.size() < size) {
        message += body_line(rng);
        message += crlf ? "\r\n" : "\n";
    }
    return message;
}

// A missing stamp counts as a mismatch. At most 255 bytes are read, so a longer stamp would never
// match.
bool stamp_matches(const std::string& root, const std::string& stamp) {
    std::FILE* file = std::fopen((root + "/bench-stamp").c_str(), "r");
    if (file == nullptr)
        return false;
    char text[256] = {};
    std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    return std::string(text, got) == stamp;
}

void write_stamp(const std::string& root, const std::string& stamp) {
    std::FILE* file = std::fopen((root + "/bench-stamp").c_str(), "w");
    if (file == nullptr || std::fputs(stamp.c_str(), file) < 0 || std::fclose(file) != 0)
        die("writing the stamp of " + root);
}

// The empty entry comes first because it makes the root that holds the others; the root's own
// parent must already exist.
void make_dirs(const std::string& root) {
    for (const char* sub : {"", "/tmp", "/new", "/cur"})
        if (mkdir((root + sub).c_str(), 0700) != 0 && errno != EEXIST)
            die("mkdir " + root + sub);
}

// Creates the file with its data (or, for sparse, only its size) and its time.
void create_file(const std::string& path, std::string_view data, std::int64_t sparse_size,
                 std::int64_t mtime) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        die("creating " + path);
    // Empty data selects the sparse form, a file of zeros without written blocks; otherwise
    // sparse_size is ignored. A short write counts as a failure.
    bool ok = data.empty() ? ftruncate(fd, sparse_size) == 0
                           : write(fd, data.data(), data.size()) ==
                                 static_cast<ssize_t>(data.size());
    // The times are set after the data, as writing would move the modification time to the
    // present.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (!ok || futimens(fd, times) != 0 || close(fd) != 0)
        die("writing " + path);
}

MessageFile message_file(std::int64_t mtime, Rng& rng, int serial, bool in_new) {
    char name[128];
    std::snprintf(name, sizeof name, "%lld.M%06lluP%05lluQ%d.bench.example",
                  static_cast<long long>(mtime),
                  static_cast<unsigned long long>(rng.below(1000000)),
                  static_cast<unsigned long long>(rng.below(100000)), serial);
    // The uid leaves out the ":2,S" suffix that only names in cur/ carry. The serial keeps names
    // distinct when time and random parts coincide.
    MessageFile file;
    file.uid = name;
    file.path = std::string(in_new ? "new/" : "cur/") + name + (in_new ? "" : ":2,S");
    return file;
}

// Runs the generator once: with write false it only lists what a matching stamp promises.
template <typename Generate>
Maildir build(const std::string& root, const std::string& stamp, Generate generate) {
    Maildir maildir{root, {}};
    bool reuse = stamp_matches(root, stamp);
    if (!reuse) {
        remove_tree(root);
        make_dirs(root);
    }
    // The generator also runs on reuse, to fill the list of files. It must therefore make the same
    // draws up to its last listed file whether or not it writes.
    generate(maildir, !reuse);
    // The stamp goes in last, so an interrupted run leaves none and the next one starts afresh.
    if (!reuse)
        write_stamp(root, stamp);
    return maildir;
}

}  // namespace

Maildir make_drain_maildir(const std::string& root, int count) {
    std::string stamp = "drain v1 " + std::to_string(count) + "\n";
    return build(root, stamp, [&](Maildir& maildir, bool write) {
        Rng rng{0xd1a1d1a1ULL};
        // Times never go back. A gap is one second plus an exponential draw of mean 600, cut to
        // whole seconds: a uniform value of 0.5 gives 1 + 415 = 416.
        std::int64_t mtime = BASE_TIME;
        for (int i = 0; i < count; ++i) {
            // Arrivals minutes apart, one in twenty in the same second as the one before.
            if (rng.below(20) != 0)
                mtime += 1 + static_cast<std::int64_t>(-600.0 * std::log(1.0 - rng.uniform()));
            // Sizes log-normal around 6 kB: mostly short notes, a tail of attachments.
            double gauss = std::sqrt(-2.0 * std::log(1.0 - rng.uniform())) *
                           std::cos(6.283185307179586 * rng.uniform());
            // A gauss of 0 gives 6000 bytes and 1 about 18000; the clamp keeps the extremes
            // between 400 bytes and 2 MB.
            std::size_t size = static_cast<std::size_t>(
                std::clamp(6000.0 * std::exp(1.1 * gauss), 400.0, 2.0e6));
            bool crlf = rng.below(20) == 0;
            MessageFile file = message_file(mtime, rng, i, rng.below(10) == 0);
            // The text is made even when it is not written, because its draws decide the names,
            // times and sizes of the messages after it.
            std::string text = text_message(rng, mtime, i, size, crlf);
            if (write)
                create_file(root + "/" + file.path, text, 0, mtime);
            maildir.files.push_back(file);
        }
    });
}

Maildir make_big_maildir(const std::string& root, std::int64_t total_bytes) {
    std::string stamp = "big v1 " + std::to_string(total_bytes) + "\n";
    return build(root, stamp, [&](Maildir& maildir, bool write) {
        Rng rng{0xb16b16ULL};
        MessageFile file = message_file(BASE_TIME, rng, 0, false);
        // The file is listed before the early return; the draws after it shape only the body, so
        // reuse can skip them.
        maildir.files.push_back(file);
        if (!write)
            return;
        // Lines drawn from a pool keep 200 MB of text quick to make.
        std::vector<std::string> pool;
        for (int i = 0; i < 4096; ++i)
            pool.push_back(body_line(rng) + "\n");
        std::string text = header(rng, BASE_TIME, 0);
        // The spare 128 bytes take the last line, which overshoots the total by at most 84.
        text.reserve(static_cast<std::size_t>(total_bytes) + 128);
        while (static_cast<std::int64_t>(text.size()) < total_bytes)
            text += pool[rng.below(pool.size())];
        create_file(root + "/" + file.path, text, 0, BASE_TIME);
    });
}

Maildir make_many_maildir(const std::string& root, int count) {
    std::string stamp = "many v1 " + std::to_string(count) + "\n";
    return build(root, stamp, [&](Maildir& maildir, bool write) {
        // The count is part of the seed, so mailboxes of different sizes do not share a sequence.
        Rng rng{0x3a11ULL + static_cast<std::uint64_t>(count)};
        // About eight messages per second of the span: ties everywhere.
        std::uint64_t span = static_cast<std::uint64_t>(count / 8 + 1);
        maildir.files.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // Each time is drawn independently, so unlike the drain mailbox the list is not in
            // order of time.
            std::int64_t mtime = BASE_TIME + static_cast<std::int64_t>(rng.below(span));
            MessageFile file = message_file(mtime, rng, i, rng.below(20) == 0);
            std::int64_t size = 400 + static_cast<std::int64_t>(rng.below(6000));
            if (write)
                create_file(root + "/" + file.path, {}, size, mtime);
            maildir.files.push_back(std::move(file));
        }
    });
}

Maildir make_small_maildir(const std::string& root) {
    // The stamp holds no parameters: a change to the number or size of the messages needs a new
    // version in it.
    return build(root, "small v1\n", [&](Maildir& maildir, bool write) {
        Rng rng{0x5a11ULL};
        for (int i = 0; i < 5; ++i) {
            std::int64_t mtime = BASE_TIME + i;
            MessageFile file = message_file(mtime, rng, i, false);
            std::string text = text_message(rng, mtime, i, 3000, false);
            if (write)
                create_file(root + "/" + file.path, text, 0, mtime);
            maildir.files.push_back(file);
        }
    });
}

// Links share the master's data and times. Removing or renaming one leaves the master intact, but
// writing into one would change both. Both roots must lie on one filesystem.
void link_copy(const Maildir& master, const std::string& root) {
    remove_tree(root);
    make_dirs(root);
    for (const MessageFile& file : master.files)
        if (link((master.root + "/" + file.path).c_str(), (root + "/" + file.path).c_str()) != 0)
            die("linking " + file.path);
}

// Errors are dropped; a path that does not exist is not one.
void remove_tree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

Transmission expected_retr(std::string_view file) {
    Transmission out;
    out.bytes.reserve(file.size() + file.size() / 16 + 8);
    // Bytes from this offset on are still waiting for a write.
    std::size_t last_write = 0;
    bool line_open = false;
    for (char c : file) {
        if (c == '\r')
            continue;
        // A store adds at most two bytes, so these writes carry 1018 or 1019: at 1017 waiting, a
        // CR LF still goes in. Dropped CRs are skipped earlier and cannot trigger a write.
        if (out.bytes.size() - last_write >= 1018) {
            out.writes.push_back(static_cast<std::uint32_t>(out.bytes.size() - last_write));
            last_write = out.bytes.size();
        }
        if (c == '\n') {
            out.bytes += "\r\n";
            line_open = false;
            continue;
        }
        if (c == '.' && !line_open)
            out.bytes += '.';
        out.bytes += c;
        line_open = true;
    }
    // A file without a final LF gets its line closed, while an empty file yields only the dot
    // line. The last write reaches at most 1019 + 2 + 3 = 1024 bytes.
    if (line_open)
        out.bytes += "\r\n";
    out.bytes += ".\r\n";
    out.writes.push_back(static_cast<std::uint32_t>(out.bytes.size() - last_write));
    return out;
}

// Each line of the reply, the last included, must end with CR LF, since the search for it is taken
// to succeed.
std::vector<std::uint32_t> listing_writes(std::string_view reply) {
    std::vector<std::uint32_t> writes;
    std::size_t fill = 0;
    for (std::size_t at = 0; at < reply.size();) {
        std::size_t end = reply.find("\r\n", at);
        std::size_t length = end - at;  // the text without CR LF
        // With lines of 10 bytes plus CR LF, 85 of them fill 1020; the next would reach 1030, so
        // 1020 is written. The first test matters for an empty line after 1021 bytes. With nothing
        // pending, a line of any length goes in whole.
        if (fill > 0 && (fill > 1020 || fill + length >= 1022)) {
            writes.push_back(static_cast<std::uint32_t>(fill));
            fill = 0;
        }
        fill += length + 2;
        at = end + 2;
    }
    if (fill > 0)
        writes.push_back(static_cast<std::uint32_t>(fill));
    return writes;
}

std::string read_whole_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        die("opening " + path);
    std::string text;
    char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        text.append(block, got);
    std::fclose(file);
    return text;
}

}  // namespace bench
