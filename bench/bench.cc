// The benchmark: the real server against the floors of its work, in the same run.
// Prints a table of medians, their ratios to the floors and the server's peak memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "session.h"
#include "workloads.h"

namespace bench {

namespace {

struct Options {
    std::string dir = "/tmp/zoderaza-bench";
    std::string server = ZODERAZA_BINARY;
    std::string floor = FLOOR_PROGRAM;
    int repeat = 5;
    int startup_repeat = 101;
    int login_repeat = 21;  // each round lasts the refused-login delay
    int drain = 2000;
    std::int64_t big = 200LL << 20;
    std::vector<int> many = {10000, 100000, 1000000};
    bool keep = false;
    std::string only = "startup,login,drain,stream,many";
    std::vector<std::string> server_args;  // added to every server command line
};

struct Row {
    std::string name;
    std::vector<double> server;
    std::vector<double> floor;
    double target = 0;  // 0: none
    long peak_kb = 0;
    std::vector<double> held;  // the replay floor holding segments as the server does
    double low = 0;            // not 0: the ratio must also be at least this
};

std::vector<Row> rows;
bool all_ok = true;

// The server answers every refused PASS this many seconds after its line.
constexpr double REFUSED_LOGIN_DELAY = 1.0;

void note(const char* format, const std::string& text) {
    std::fprintf(stderr, format, text.c_str());
    std::fflush(stderr);
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string seconds(double value) {
    char text[32];
    if (value < 1e-3)
        std::snprintf(text, sizeof text, "%.0f µs", value * 1e6);
    else if (value < 1)
        std::snprintf(text, sizeof text, "%.3g ms", value * 1e3);
    else if (value < 10)
        std::snprintf(text, sizeof text, "%.4f s", value);  // refused logins differ in µs
    else
        std::snprintf(text, sizeof text, "%.3g s", value);
    return text;
}

std::string thousands(long long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

void check(bool ok, const std::string& what) {
    if (ok)
        return;
    std::fprintf(stderr, "zoderaza_bench: unexpected reply in %s\n", what.c_str());
    all_ok = false;
}

std::vector<std::string> server_argv(const Options& options, const std::string& maildir,
                                     bool no_move) {
    std::vector<std::string> argv = {options.server, "-u", "bench", "-m", maildir,
                                     "-r", "127.0.0.1"};
    if (no_move)
        argv.push_back("-n");
    argv.insert(argv.end(), options.server_args.begin(), options.server_args.end());
    return argv;
}

Step line_step(const std::string& request) {
    return Step{request + "\r\n", false, {}, {}};
}

Step multiline_step(const std::string& request) {
    return Step{request + "\r\n", true, {}, {}};
}

// The server writes single-line replies whole and listings in whole-line chunks.
void set_writes(Step& step) {
    if (!step.multiline || step.response.compare(0, 4, "-ERR") == 0)
        step.writes = {static_cast<std::uint32_t>(step.response.size())};
    else
        step.writes = listing_writes(step.response);
    // A listing holds from its first write when more follow.
    step.held_from = step.writes.size() > 1 ? 0 : Step::NOT_HELD;
}

// A retrieval's writes: "+OK" alone, then the message as the byte rules chunk it. The
// captured bytes must be what the file gives under those rules.
void set_retr(Step& step, const std::string& file, const std::string& what) {
    Transmission expected = expected_retr(read_whole_file(file));
    check(step.response.size() == expected.bytes.size() + 5 &&
              step.response.compare(0, 5, "+OK\r\n") == 0 &&
              step.response.compare(5, std::string::npos, expected.bytes) == 0,
          what);
    step.writes = {5};
    step.writes.insert(step.writes.end(), expected.writes.begin(), expected.writes.end());
    // "+OK" leaves at once; the message holds from its first write when more follow.
    step.held_from = expected.writes.size() > 1 ? 1 : Step::NOT_HELD;
}

int repeats_after(const Run& warm_up, int wanted) {
    // A run of many seconds (a slow scan of a million messages) is measured once.
    return warm_up.total > 10 ? 1 : wanted;
}

void measure_startup(const Options& options) {
    Maildir maildir = make_small_maildir(options.dir + "/small");
    std::vector<std::string> argv = server_argv(options, maildir.root, false);
    Script script{{}, {line_step("STAT"), line_step("QUIT")}};
    check(capture_script(argv, script), "start-up");
    set_writes(script.greeting);
    for (Step& step : script.steps)
        set_writes(step);
    std::string replay = options.dir + "/startup.replay";
    write_replay(script, replay);
    Row row{"start-up: pre-auth, greeting, STAT, QUIT (5 messages)", {}, {}, 1.25, 0, {}};
    // The same session against a program that only replays the writes: what the two
    // round trips of STAT and QUIT cost on top of starting a program.
    Row same{"start-up against the replay of its writes", {}, {}, 0, 0, {}};
    std::vector<std::string> hello = {options.floor, "hello"};
    std::vector<std::string> floor = {options.floor, "replay", replay};
    for (int i = 0; i < options.startup_repeat + 5; ++i) {
        Run server = run_script(argv, script);
        Run hello_run = run_line_program(hello);
        Run floor_run = run_script(floor, script);
        check(server.ok && hello_run.ok && floor_run.ok, "start-up");
        if (i < 5)
            continue;  // warming the caches
        row.server.push_back(server.total);
        row.floor.push_back(hello_run.total);
        same.server.push_back(server.total);
        same.floor.push_back(floor_run.total);
        row.peak_kb = std::max(row.peak_kb, server.peak_kb);
    }
    same.peak_kb = row.peak_kb;
    rows.push_back(row);
    rows.push_back(same);
    remove_tree(replay);
}

void write_text(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr && std::fputs(text.c_str(), file) >= 0, "writing " + path);
    if (file != nullptr)
        std::fclose(file);
}

// A hash of password under a fresh salt of the method named by prefix, or "".
std::string make_hash(const char* prefix, const char* password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    static crypt_data work;
    const char* hash = crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) != nullptr
                           ? crypt_r(password, salt, &work)
                           : nullptr;
    check(hash != nullptr && hash[0] == '$', std::string("making a hash of ") + prefix);
    return hash != nullptr && hash[0] == '$' ? hash : "";
}

// Where the benchmark was before it bound the accounts: its mount namespace, root and
// working directory. setns moves the root and the working directory to the namespace's
// own; both are restored from descriptors opened before, so that a run in a chroot stays
// in it.
struct Place {
    int namespace_fd = -1;
    int root = -1;
    int here = -1;
};

void return_to(Place& place) {
    bool back = setns(place.namespace_fd, CLONE_NEWNS) == 0 && fchdir(place.root) == 0 &&
                chroot(".") == 0 && fchdir(place.here) == 0;
    check(back, "returning to the mount namespace");
    for (int fd : {place.namespace_fd, place.root, place.here})
        close(fd);
}

// Binds the files passwd, group and shadow of dir over /etc's in a mount namespace of
// this process, so that the servers it starts read them through the C library as they
// would the system's. Returns where to go back to, or false with nothing changed.
bool bind_accounts(const std::string& dir, Place& place) {
    place.namespace_fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    place.root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    place.here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place.namespace_fd < 0 || place.root < 0 || place.here < 0) {
        for (int fd : {place.namespace_fd, place.root, place.here}) {
            if (fd >= 0)
                close(fd);
        }
        return false;
    }
    bool bound = unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const char* name : {"passwd", "group", "shadow"}) {
        std::string target = std::string("/etc/") + name;
        bound = bound && mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND,
                               nullptr) == 0;
    }
    if (!bound) {
        std::fprintf(stderr, "zoderaza_bench: binding the accounts: %s\n", std::strerror(errno));
        return_to(place);
    }
    return bound;
}

// How long a refused PASS takes, from the request to the reply. Every refusal answers a
// fixed delay (a second) after its line, whatever the account: one that does not exist,
// a locked hash ("*"), and a wrong password for a yescrypt account (libcrypt's default,
// which passwd and chpasswd write), a SHA-512 one ("$6$", which older systems wrote) and
// an MD5 one ("$1$"). Equal times tell a client nothing about the accounts. The server
// reads the accounts through the C library, from files bound over /etc's (so the
// benchmark must run as root); the cases of a round run at once, each mostly asleep.
void measure_login(const Options& options) {
    if (geteuid() != 0) {
        note("zoderaza_bench: %s\n", "not root: the refused-login rows are left out");
        return;
    }
    std::string dir = options.dir + "/login";
    mkdir(dir.c_str(), 0700);
    struct Case {
        const char* user;
        const char* hash_method;  // nullptr: no account; "*": a locked hash
        const char* row;
    };
    const Case cases[] = {
        // Not "nobody" nor "root": the C library's systemd module makes those up.
        {"nosuchuser", nullptr, "PASS refused: no such user"},
        {"ivan", "*", "PASS refused: hash \"*\""},
        {"carol", "$y$", "PASS refused: a wrong password, yescrypt"},
        {"sam", "$6$", "PASS refused: a wrong password, SHA-512 ($6$)"},
        {"mona", "$1$", "PASS refused: a wrong password, MD5 ($1$)"},
    };
    std::string passwd, group, shadow;
    int id = 47990;
    for (const Case& c : cases) {
        if (c.hash_method == nullptr)
            continue;
        std::string hash = c.hash_method[0] == '*' ? "*" : make_hash(c.hash_method, "s3cret");
        std::string ids = std::to_string(id) + ":" + std::to_string(id);
        passwd += std::string(c.user) + ":x:" + ids + "::/nonexistent:/bin/sh\n";
        group += std::string(c.user) + ":x:" + std::to_string(id++) + ":\n";
        shadow += std::string(c.user) + ":" + hash + ":19000:0:99999:7:::\n";
    }
    write_text(dir + "/passwd", passwd);
    write_text(dir + "/group", group);
    write_text(dir + "/shadow", shadow);
    Place place;
    if (!bind_accounts(dir, place)) {
        check(false, "binding the accounts");
        return;
    }
    std::vector<std::string> argv = {options.server, "-r", "127.0.0.1"};
    argv.insert(argv.end(), options.server_args.begin(), options.server_args.end());

    // The captures of the replies, all at once, also warm the caches.
    std::vector<Script> scripts;
    std::vector<Row> case_rows;
    for (const Case& c : cases) {
        scripts.push_back(
            Script{{}, {line_step(std::string("USER ") + c.user), line_step("PASS wrong")}});
        case_rows.push_back(Row{std::string(c.row) + " (floor: the delay)", {}, {}, 1.1, 0, {},
                                1.0});
    }
    auto at_once = [&](auto session) {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < scripts.size(); ++k)
            threads.emplace_back(session, k);
        for (std::thread& thread : threads)
            thread.join();
    };
    std::vector<char> captured(scripts.size());
    at_once([&](std::size_t k) { captured[k] = capture_script(argv, scripts[k]); });
    for (std::size_t k = 0; k < scripts.size(); ++k)
        check(captured[k] && scripts[k].steps[1].response == "-ERR login incorrect\r\n",
              std::string("the refused login of ") + cases[k].user);
    for (int i = 0; i < options.login_repeat; ++i) {
        std::vector<Run> runs(scripts.size());
        at_once([&](std::size_t k) { runs[k] = run_script(argv, scripts[k]); });
        for (std::size_t k = 0; k < runs.size(); ++k) {
            check(runs[k].ok, std::string("the refused login of ") + cases[k].user);
            if (!runs[k].ok)
                continue;
            case_rows[k].server.push_back(runs[k].steps.at(1));
            case_rows[k].floor.push_back(REFUSED_LOGIN_DELAY);
            case_rows[k].peak_kb = std::max(case_rows[k].peak_kb, runs[k].peak_kb);
        }
    }
    rows.insert(rows.end(), case_rows.begin(), case_rows.end());
    return_to(place);
}

void measure_drain(const Options& options) {
    note("zoderaza_bench: %s\n", "drain of " + std::to_string(options.drain) + " messages");
    Maildir master = make_drain_maildir(options.dir + "/drain-master", options.drain);
    std::string work = options.dir + "/drain-work";
    std::vector<std::string> argv = server_argv(options, work, false);
    Script script{{}, {line_step("STAT"), multiline_step("UIDL"), multiline_step("LIST")}};
    for (int i = 1; i <= options.drain; ++i) {
        script.steps.push_back(multiline_step("RETR " + std::to_string(i)));
        script.steps.push_back(line_step("DELE " + std::to_string(i)));
    }
    script.steps.push_back(line_step("QUIT"));
    link_copy(master, work);
    check(capture_script(argv, script), "the drain");

    // Message n is the file whose UID the UIDL reply gives for n.
    std::unordered_map<std::string, std::string> path_of;
    for (const MessageFile& file : master.files)
        path_of[file.uid] = master.root + "/" + file.path;
    std::vector<std::string> file_of(static_cast<std::size_t>(options.drain) + 1);
    const std::string& uidl = script.steps[1].response;
    for (std::size_t at = uidl.find("\r\n") + 2; at < uidl.size();) {
        std::size_t end = uidl.find("\r\n", at);
        int number = std::atoi(uidl.c_str() + at);
        std::string uid = uidl.substr(uidl.find(' ', at) + 1, end - uidl.find(' ', at) - 1);
        if (number > 0 && number <= options.drain && path_of.count(uid))
            file_of[static_cast<std::size_t>(number)] = path_of[uid];
        at = end + 2;
    }
    set_writes(script.greeting);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        Step& step = script.steps[i];
        if (step.request.compare(0, 4, "RETR") == 0) {
            std::size_t number = (i - 3) / 2 + 1;
            check(!file_of[number].empty(), "the UIDL reply of the drain");
            if (!file_of[number].empty())
                set_retr(step, file_of[number], step.request);
        } else {
            set_writes(step);
        }
    }
    std::string replay = options.dir + "/drain.replay";
    write_replay(script, replay);

    Row row{"drain " + thousands(options.drain) + " messages: UIDL, LIST, RETR and DELE each",
            {}, {}, 0, 0, {}};
    std::vector<std::string> floor = {options.floor, "replay", replay};
    std::vector<std::string> held = {options.floor, "replay-held", replay};
    for (int i = 0; i < options.repeat; ++i) {
        link_copy(master, work);
        Run server = run_script(argv, script);
        Run floor_run = run_script(floor, script);
        Run held_run = run_script(held, script);
        check(server.ok && floor_run.ok && held_run.ok, "the drain");
        row.server.push_back(server.total);
        row.floor.push_back(floor_run.total);
        row.held.push_back(held_run.total);
        row.peak_kb = std::max(row.peak_kb, server.peak_kb);
    }
    rows.push_back(row);
    remove_tree(work);
    remove_tree(replay);
}

void measure_stream(const Options& options) {
    note("zoderaza_bench: %s\n", "stream of " + thousands(options.big) + " bytes");
    Maildir maildir = make_big_maildir(options.dir + "/big", options.big);
    std::vector<std::string> argv = server_argv(options, maildir.root, true);
    Script script{{}, {multiline_step("RETR 1"), line_step("QUIT")}};
    check(capture_script(argv, script), "the stream");
    set_writes(script.greeting);
    set_retr(script.steps[0], maildir.root + "/" + maildir.files[0].path, "the stream");
    set_writes(script.steps[1]);
    std::string replay = options.dir + "/big.replay";
    write_replay(script, replay);

    Row row{"RETR of one " + thousands(options.big >> 20) + " MB message", {}, {}, 1.3, 0, {}};
    std::vector<std::string> floor = {options.floor, "replay", replay};
    std::vector<std::string> held = {options.floor, "replay-held", replay};
    (void)run_script(floor, script);  // brings the replay file into the page cache
    for (int i = 0; i < options.repeat; ++i) {
        Run server = run_script(argv, script);
        Run floor_run = run_script(floor, script);
        Run held_run = run_script(held, script);
        check(server.ok && floor_run.ok && held_run.ok, "the stream");
        row.server.push_back(server.steps.at(0));
        row.floor.push_back(floor_run.steps.at(0));
        row.held.push_back(held_run.steps.at(0));
        row.peak_kb = std::max(row.peak_kb, server.peak_kb);
    }
    rows.push_back(row);
    remove_tree(replay);
}

// Returns the median opening time of the server and of the scan floor.
std::pair<double, double> measure_many(const Options& options, int count) {
    std::string name = thousands(count);
    note("zoderaza_bench: %s\n", "Maildir of " + name + " messages");
    Maildir maildir = make_many_maildir(options.dir + "/many-" + std::to_string(count), count);
    std::vector<std::string> argv = server_argv(options, maildir.root, true);
    Script script{{}, {multiline_step("LIST"), multiline_step("UIDL"), line_step("QUIT")}};
    check(capture_script(argv, script), "the Maildir of " + name);
    std::size_t lines = std::count(script.steps[0].response.begin(),
                                   script.steps[0].response.end(), '\n');
    check(lines == static_cast<std::size_t>(count) + 2, "LIST of " + name);
    set_writes(script.greeting);
    for (Step& step : script.steps)
        set_writes(step);
    std::string replay = options.dir + "/many.replay";
    write_replay(script, replay);

    Row open{"open " + name + " messages (readdir and stat)", {}, {}, 1.5, 0, {}};
    Row list{"LIST of " + name, {}, {}, count >= 1000000 ? 1.5 : 0, 0, {}};
    Row uidl{"UIDL of " + name, {}, {}, count >= 1000000 ? 1.5 : 0, 0, {}};
    std::vector<std::string> floor = {options.floor, "replay", replay};
    std::vector<std::string> held = {options.floor, "replay-held", replay};
    std::vector<std::string> scan = {options.floor, "scan", maildir.root};
    Run first = run_script(argv, script);
    int repeat = repeats_after(first, options.repeat);
    for (int i = 0; i < repeat; ++i) {
        Run server = i == 0 ? first : run_script(argv, script);
        Run floor_run = run_script(floor, script);
        Run held_run = run_script(held, script);
        Run scan_run = run_line_program(scan);
        check(server.ok && floor_run.ok && held_run.ok && scan_run.ok,
              "the Maildir of " + name);
        open.server.push_back(server.greeting);
        open.floor.push_back(scan_run.greeting);
        list.server.push_back(server.steps.at(0));
        list.floor.push_back(floor_run.steps.at(0));
        list.held.push_back(held_run.steps.at(0));
        uidl.server.push_back(server.steps.at(1));
        uidl.floor.push_back(floor_run.steps.at(1));
        uidl.held.push_back(held_run.steps.at(1));
        open.peak_kb = std::max(open.peak_kb, server.peak_kb);
    }
    list.peak_kb = uidl.peak_kb = open.peak_kb;
    rows.push_back(open);
    rows.push_back(list);
    rows.push_back(uidl);
    remove_tree(replay);
    return {median(open.server), median(open.floor)};
}

// Least-squares slope of log time over log count.
double growth_exponent(const std::vector<int>& counts, const std::vector<double>& times) {
    double n = static_cast<double>(counts.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        double x = std::log(static_cast<double>(counts[i]));
        double y = std::log(times[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void print_table(const Options& options) {
    std::printf("| workload | server | floor | ratio | target | held floor | ratio | "
                "server peak memory |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& row : rows) {
        double server = median(row.server);
        double floor = median(row.floor);
        char target[32] = "";
        double ratio = server / floor;
        if (row.low > 0)
            std::snprintf(target, sizeof target, "%s%.2f–%.2f",
                          ratio >= row.low && ratio <= row.target ? "" : "✗ ", row.low,
                          row.target);
        else if (row.target > 0)
            std::snprintf(target, sizeof target, "%s %.2f",
                          ratio <= row.target ? "≤" : "✗ ≤", row.target);
        std::string held, held_ratio;
        if (!row.held.empty()) {
            held = seconds(median(row.held));
            char text[16];
            std::snprintf(text, sizeof text, "%.2f", server / median(row.held));
            held_ratio = text;
        }
        std::printf("| %s | %s | %s | %.2f | %s | %s | %s | %.1f MB |\n", row.name.c_str(),
                    seconds(server).c_str(), seconds(floor).c_str(), server / floor, target,
                    held.c_str(), held_ratio.c_str(), row.peak_kb / 1024.0);
    }
    std::printf("\nMedians of %d runs (start-up: %d; PASS: %d; a run over 10 s: 1). Floors: "
                "start-up, a program that writes one line; PASS, the fixed delay of a "
                "refused login; open, a program doing only readdir and stat on "
                "the same Maildir; the rest, a program replaying the server's writes, byte "
                "for byte and write for write, on the same kind of socket. Held floor: the "
                "same replay, holding the writes of a reply in the kernel where the server "
                "does (TCP_CORK), so that they leave in full segments.\n",
                options.repeat, options.startup_repeat, options.login_repeat);
}

uid_t owner_id = 0;

int give_to_owner(const char* path, const struct stat* status, int, FTW*) {
    if (status->st_uid != owner_id && lchown(path, owner_id, owner_id) != 0)
        std::fprintf(stderr, "zoderaza_bench: chown %s: %s\n", path, std::strerror(errno));
    return 0;
}

// The server refuses the pre-authenticated mode as root, as it should: a benchmark run as
// root goes on as the owner of its Maildirs, an id that no account uses, which owns the
// data directory and runs copies of the programs that it can surely reach.
bool become_mailbox_owner(Options& options) {
    if (geteuid() != 0)
        return true;
    uid_t id = 47980;
    while (getpwuid(id) != nullptr || getgrgid(id) != nullptr)
        ++id;
    owner_id = id;
    std::string programs = options.dir + "/programs";
    mkdir(programs.c_str(), 0755);
    for (std::string* program : {&options.server, &options.floor}) {
        std::string copy = programs + "/" + program->substr(program->rfind('/') + 1);
        std::string content = read_whole_file(*program);
        std::FILE* file = std::fopen(copy.c_str(), "w");
        bool written = file != nullptr &&
                       std::fwrite(content.data(), 1, content.size(), file) == content.size();
        if (file != nullptr)
            written = std::fclose(file) == 0 && written;
        check(written && chmod(copy.c_str(), 0755) == 0, "copying " + *program);
        *program = copy;
    }
    // Data that a run as root left for --keep: given to the owner once.
    nftw(options.dir.c_str(), give_to_owner, 32, FTW_PHYS);
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        std::fprintf(stderr, "zoderaza_bench: cannot become uid %d: %s\n", static_cast<int>(id),
                     std::strerror(errno));
        return false;
    }
    if (access(options.dir.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "zoderaza_bench: uid %d cannot reach %s; give a --dir it can "
                     "reach (under /tmp, say)\n", static_cast<int>(id), options.dir.c_str());
        return false;
    }
    return true;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            options.repeat = 1;
            options.startup_repeat = 5;
            options.login_repeat = 1;
            options.drain = 40;
            options.big = 4LL << 20;
            options.many = {1000, 2000, 4000};
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--dir" && has_value) {
            options.dir = argv[++i];
        } else if (arg == "--repeat" && has_value) {
            options.repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--server" && has_value) {
            options.server = argv[++i];
        } else if (arg == "--floor" && has_value) {
            options.floor = argv[++i];
        } else if (arg == "--server-arg" && has_value) {
            options.server_args.push_back(argv[++i]);
        } else if (arg == "--only" && has_value) {
            options.only = argv[++i];
        } else if (arg == "--many" && has_value) {
            options.many.clear();
            for (const char* at = argv[++i]; *at != '\0';) {
                char* end;
                options.many.push_back(static_cast<int>(std::strtol(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
                if (options.many.back() <= 0)
                    return false;
            }
        } else if (arg == "--unix") {
            use_unix_socket_pairs();
        } else if (arg == "--big-mb" && has_value) {
            options.big = std::max(1LL, std::atoll(argv[++i])) << 20;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--repeat N] [--dir DIR] [--keep] [--server PATH] [--floor PATH]\n"
                         "       [--server-arg ARG]... [--only startup,login,drain,stream,many] [--many N,N,...]\n"
                         "       [--big-mb N] [--unix]\n"
                         "  --quick  small sizes, one run each (the smoke test)\n"
                         "  --keep   leave the generated Maildirs in DIR for the next run\n"
                         "  --unix   every program on a Unix socket pair, not loopback TCP\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

}  // namespace

int run(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options))
        return 2;
    mkdir(options.dir.c_str(), 0700);
    auto wanted = [&](const char* name) {
        return ("," + options.only + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    // The refused logins first: their server must start as root to read the accounts.
    if (wanted("login"))
        measure_login(options);
    if (!become_mailbox_owner(options))
        return 2;
    if (wanted("startup"))
        measure_startup(options);
    if (wanted("drain"))
        measure_drain(options);
    if (wanted("stream"))
        measure_stream(options);
    std::vector<double> opens;
    std::vector<double> scans;
    for (int count : wanted("many") ? options.many : std::vector<int>{}) {
        auto [open, scan] = measure_many(options, count);
        opens.push_back(open);
        scans.push_back(scan);
    }
    print_table(options);
    if (opens.size() >= 2)
        std::printf("\nGrowth exponent of opening from %s to %s messages: %.2f (the readdir and "
                "stat floor: %.2f).\n",
                thousands(options.many.front()).c_str(), thousands(options.many.back()).c_str(),
                growth_exponent(options.many, opens), growth_exponent(options.many, scans));
    if (!options.keep)
        remove_tree(options.dir);
    return all_ok ? 0 : 1;
}

}  // namespace bench

int main(int argc, char** argv) {
    return bench::run(argc, argv);
}
