// Arguments of a stand-in request line: name=value words after the
// builder's name (numbers decimal or 0x-hex, addresses NN:NN:UU:LL:LL:LL,
// byte strings as hex). A bad or missing value throws StandinBadArg, whose
// text is the answer to the line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dm_rig/standin.h"

struct StandinBadArg {
    std::string why;
};

class StandinArgs {
public:
    explicit StandinArgs(std::istringstream &in)
    {
        std::string w;
        while (in >> w) {
            size_t eq = w.find('=');
            if (eq == std::string::npos || eq == 0)
                throw StandinBadArg{"argument " + w + " is not name=value"};
            values_[w.substr(0, eq)] = w.substr(eq + 1);
        }
    }
    const std::string &text(const char *name) const
    {
        auto it = values_.find(name);
        if (it == values_.end())
            throw StandinBadArg{std::string("missing ") + name};
        return it->second;
    }
    bool has(const char *name) const { return values_.count(name) != 0; }
    uint32_t num(const char *name) const
    {
        const std::string &t = text(name);
        char *end = nullptr;
        unsigned long v = strtoul(t.c_str(), &end, 0);
        if (t.empty() || *end || v > 0xFFFFFFFFul)
            throw StandinBadArg{std::string("bad number for ") + name};
        return (uint32_t)v;
    }
    uint32_t num(const char *name, uint32_t dflt) const { return has(name) ? num(name) : dflt; }
    uint8_t u8(const char *name) const { return limit<uint8_t>(name, num(name)); }
    uint8_t u8(const char *name, uint8_t dflt) const { return has(name) ? u8(name) : dflt; }
    uint16_t u16(const char *name) const { return limit<uint16_t>(name, num(name)); }
    uint16_t u16(const char *name, uint16_t dflt) const { return has(name) ? u16(name) : dflt; }
    BdAddr addr(const char *name = "addr") const
    {
        BdAddr a;
        if (!standinAddrParse(text(name), &a))
            throw StandinBadArg{std::string("bad address for ") + name};
        return a;
    }
    std::vector<uint8_t> bytes(const char *name, size_t exact = 0) const
    {
        const std::string &t = text(name);
        if (t.size() % 2)
            throw StandinBadArg{std::string("odd hex for ") + name};
        std::vector<uint8_t> out;
        for (size_t i = 0; i < t.size(); i += 2) {
            char *end = nullptr;
            std::string two = t.substr(i, 2);
            unsigned long v = strtoul(two.c_str(), &end, 16);
            if (*end)
                throw StandinBadArg{std::string("bad hex for ") + name};
            out.push_back((uint8_t)v);
        }
        if (exact && out.size() != exact)
            throw StandinBadArg{std::string(name) + " needs " + std::to_string(exact) + " bytes"};
        return out;
    }
    void check_known(const std::vector<std::string> &known) const
    {
        for (const auto &kv : values_) {
            bool ok = false;
            for (const std::string &k : known)
                ok = ok || k == kv.first;
            if (!ok)
                throw StandinBadArg{"unknown argument " + kv.first};
        }
    }

private:
    template <typename T> T limit(const char *name, uint32_t v) const
    {
        if (v > (T)~(T)0)
            throw StandinBadArg{std::string("too large: ") + name};
        return (T)v;
    }
    std::map<std::string, std::string> values_;
};

// One request line of a layer: the argument names it takes (checked before
// it runs, so a refused line posts nothing) and what it does.
struct StandinRequest {
    std::vector<std::string> args;
    std::function<void(const StandinArgs &)> run;
};
using StandinRequestTable = std::map<std::string, StandinRequest>;

// The layers' own request tables beside the device manager's (standin_layers.cpp).
std::vector<const StandinRequestTable *> standinLayerRequests();
