// What the room's unit tests stand on: the system's expat as the room's
// table of expat functions, and archives held in memory.
#pragma once

#include "package/archive.hpp"
#include "package/expat.hpp"

#include <string>
#include <utility>
#include <vector>

namespace unit {

const tp::expat::CAPI& system_expat();

// An archive of named parts held in memory.
class MemoryArchive : public tp::pkg::Archive {
public:
    explicit MemoryArchive(std::vector<std::pair<std::string, std::string>> parts) : parts_(std::move(parts)) {}
    size_t size() const override { return parts_.size(); }
    const std::string& name(size_t i) const override { return parts_[i].first; }
    uint64_t unpacked_size(size_t i) const override { return parts_[i].second.size(); }
    std::string read(size_t i) override { return parts_[i].second; }
    void close() override {}

private:
    std::vector<std::pair<std::string, std::string>> parts_;
};

}  // namespace unit
