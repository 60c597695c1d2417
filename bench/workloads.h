// Benchmark workloads: reproducible Maildirs and the exact bytes the server must send.
// Everything derives from fixed seeds, so two runs build the same files and times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// splitmix64: small, fast and the same on every machine.
struct Rng {
    std::uint64_t state;
    std::uint64_t next();
    std::uint64_t below(std::uint64_t bound);  // 0 <= result < bound
    double uniform();                          // [0, 1)
};

// One generated message file, relative to the Maildir ("cur/…" or "new/…").
struct MessageFile {
    std::string path;
    std::string uid;  // the name up to the first colon after its first character
};

struct Maildir {
    std::string root;
    std::vector<MessageFile> files;
};

// A mailbox of a desktop client: count messages of text, sizes spread around a few kB
// with a long tail, some with CR LF line ends and dot-led lines, a tenth still in new/.
Maildir make_drain_maildir(const std::string& root, int count);
// One message of about total_bytes of plain text lines, in cur/.
Maildir make_big_maildir(const std::string& root, std::int64_t total_bytes);
// count small messages whose times repeat (several per second); the data is sparse, so a
// million of them take inodes but hardly any blocks. One in twenty lies in new/.
Maildir make_many_maildir(const std::string& root, int count);
// A handful of messages, for start-up.
Maildir make_small_maildir(const std::string& root);

// Copies a Maildir by hard links, for a session that deletes or moves its messages.
void link_copy(const Maildir& master, const std::string& root);
void remove_tree(const std::string& path);

// What RETR sends after its "+OK" line for a file's bytes, and the sizes of the writes
// that carry it: CRs dropped, LF as CR LF, leading dots doubled, a write whenever 1018
// bytes wait before a store, the rest with the closing line in the last write.
struct Transmission {
    std::string bytes;
    std::vector<std::uint32_t> writes;
};
Transmission expected_retr(std::string_view file);
// The writes of a multi-line listing: whole lines gathered in a 1024-byte buffer, the
// pending ones written first when the next would reach 1022 bytes.
std::vector<std::uint32_t> listing_writes(std::string_view reply);

std::string read_whole_file(const std::string& path);

}  // namespace bench
