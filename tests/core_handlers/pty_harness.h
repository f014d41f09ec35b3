// A service-like set-up for driving the command handlers through the real
// pseudo-terminals: both ptys under a temporary HU_ROOT, the readers of the
// command channel running, a scheduler with a recording connection-manager
// task, the handlers' waits recorded instead of slept, logs captured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_root.h"

struct CmRecord {
    uint16_t type;
    uint16_t queueId;
    uint8_t b0;
    uint8_t b1;
};

class PtyHarness {
public:
    static PtyHarness &get();   // created once per process
    ~PtyHarness();              // ends the readers before the statics they log into go
    void start();

    // Fresh state for one test: applications' double, handlers' and
    // senders' state, configuration, logs.
    void reset();

    int cmdSlave() const { return cmdSlave_; }
    int carplaySlave() const { return carplaySlave_; }
    const TestRoot &root() const { return *root_; }

    // Writes raw bytes to a slave.
    void writeCmd(const std::string &bytes);
    void writeCarplay(const std::string &bytes);
    // Reads the command slave until its data ends with `suffix` (or the
    // timeout passes); returns all that was read.
    std::string readCmdUntil(const std::string &suffix, int timeoutMs = 5000);
    // Everything the second slave holds now (waits up to `firstMs` for a first byte).
    std::string drainCarplay(int firstMs = 30);
    std::string drainCmd(int firstMs = 30);

    // Delivers queued scheduler messages; returns what the CM task got.
    std::vector<CmRecord> deliverCm();

    bool logged(const std::string &needle);

private:
    std::unique_ptr<TestRoot> root_;   // removed at process exit
    int cmdSlave_ = -1;
    int carplaySlave_ = -1;
    bool started_ = false;
};

// CR LF + text + CR LF for each '|'-separated text ("" gives nothing).
std::string framed(const std::string &texts);
// Printable form of bytes for failure messages.
std::string visible(const std::string &bytes);

void write_pair_list(int count);   // entries 001122334455 "Phone A", 00AABBCCDDEE "Phone B"
