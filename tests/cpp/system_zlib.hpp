// The Inflater and Deflater of the package room over the system's zlib, for
// the unit tests and the test programs (the module has its own over
// CPython's zlib module).
#pragma once

#include "package/zip.hpp"

#include <memory>
#include <string>

namespace testing_zlib {

class Inflater final : public tp::zip::Inflater {
public:
    Inflater();
    ~Inflater() override;
    void begin() override;
    void give(const char* data, std::size_t n) override;
    std::string_view step(std::size_t most) override;
    bool ended() const override { return ended_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string out_;
    bool ended_ = false;
};

class Deflater final : public tp::zip::Deflater {
public:
    Deflater();
    ~Deflater() override;
    void begin(int level) override;
    std::string_view pack(const char* data, std::size_t n) override;
    std::string_view finish() override;

private:
    std::string_view run(const char* data, std::size_t n, int flush);
    struct State;
    std::unique_ptr<State> state_;
    std::string out_;
};

// Raw deflate of `data` in one go.
std::string deflate(const std::string& data, int level = 6);

}  // namespace testing_zlib
