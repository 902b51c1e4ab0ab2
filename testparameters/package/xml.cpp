/*
 * Drives expat through the function table it is given. A Stream creates the parser, stores a Run
 * as its user data and routes element, text and default events through guarded callbacks into a
 * Handler. Until the root element starts it feeds one byte per Parse call, so a document type
 * declaration stops the parse as soon as its name is read. Callbacks catch any handler exception
 * into the Run and ignore later events; after each feed() and finish(), check() turns a
 * declaration, a caught exception or an expat error into a throw. parse() and parse_pieces() wrap
 * one Stream each.
 */
#include "package/xml.hpp"

#include "package/error.hpp"

#include <cstddef>
#include <exception>
#include <new>

namespace tp::xml {
namespace {

// State shared by a Stream and its callbacks through expat's user data.
struct Run {
    explicit Run(Handler& h) : handler(h) {}
    Handler& handler;
    std::exception_ptr failure;
    bool stopped = false;   // an error or a doctype: later events are ignored
    bool doctype = false;
    bool in_root = false;
};

// An exception is stored rather than let through expat's C frames; once stopped, every later event
// is dropped.
template <class F>
void guarded(void* data, F&& f) {
    Run& run = *static_cast<Run*>(data);
    if (run.stopped) return;
    try {
        f(run);
    } catch (...) {
        run.failure = std::current_exception();
        run.stopped = true;
    }
}

void on_start(void* data, const char* name, const char** attributes) {
    guarded(data, [&](Run& run) {
        // The first start element ends the byte-at-a-time feeding in feed().
        run.in_root = true;
        run.handler.start(name, attributes);
    });
}
void on_end(void* data, const char* name) {
    guarded(data, [&](Run& run) { run.handler.end(name); });
}
void on_text(void* data, const char* s, int len) {
    guarded(data, [&](Run& run) { run.handler.text(s, len); });
}
// Installed when text is not wanted, so expat does not pass it to the default handler instead.
void on_ignored_text(void*, const char*, int) {}
void on_other(void* data, const char* s, int len) {
    guarded(data, [&](Run& run) { run.handler.other(s, len); });
}
void on_doctype(void* data, const char*, const char*, const char*, int) {
    Run& run = *static_cast<Run*>(data);
    run.doctype = true;
    run.stopped = true;
}

}  // namespace

// Derives from Run so the header can keep the type opaque.
struct Stream::State : Run {
    using Run::Run;
};

Stream::Stream(const expat::CAPI& api, Handler& handler, bool namespaces, std::string part)
    : api_(api), part_(std::move(part)) {
    static const char separator[] = " ";
    // With namespaces, names come as "uri local", which local() splits at the last space.
    parser_ = api_.ParserCreate_MM(nullptr, nullptr, namespaces ? separator : nullptr);
    if (!parser_) throw std::bad_alloc();
    state_ = new State(handler);
    api_.SetUserData(parser_, state_);
    api_.SetElementHandler(parser_, on_start, on_end);
    // (Text needs a handler even when ignored: it would go to on_other.)
    api_.SetCharacterDataHandler(parser_, handler.wants_text() ? on_text : on_ignored_text);
    if (handler.wants_other()) api_.SetDefaultHandlerExpand(parser_, on_other);
    api_.SetStartDoctypeDeclHandler(parser_, on_doctype);
    // Called only when the table is large enough to hold this entry and it is set; turning
    // deferral off makes each Parse call report the events of the bytes just given.
    if (api_.size >= (int)(offsetof(expat::CAPI, SetReparseDeferralEnabled) + sizeof(void*)) &&
        api_.SetReparseDeferralEnabled)
        api_.SetReparseDeferralEnabled(parser_, 0);
}

Stream::~Stream() {
    api_.ParserFree(parser_);
    delete state_;
}

void Stream::check(bool ok) {
    Run& run = *state_;
    // A declaration is reported first, then a handler's exception, then expat's error; broken_
    // makes later feed() and finish() calls return at once.
    if (run.doctype) {
        broken_ = true;
        throw pkg::Error(part_ + ": a document type declaration is not allowed in a workbook part");
    }
    if (run.failure) {
        broken_ = true;
        std::exception_ptr failure = run.failure;
        run.failure = nullptr;
        std::rethrow_exception(failure);
    }
    if (!ok) {
        broken_ = true;
        throw pkg::Error(part_ + ": not well-formed XML (" + api_.ErrorString(api_.GetErrorCode(parser_)) +
                         " at line " + std::to_string((unsigned long)api_.GetErrorLineNumber(parser_)) + ")");
    }
}

void Stream::feed(const char* data, size_t size) {
    if (broken_) return;
    Run& run = *state_;
    size_t pos = 0;
    // Up to the root element the text is handed over a byte at a time, so a
    // document type declaration is seen as soon as its name is read and
    // nothing after it (entity declarations, their expansion) is parsed.
    bool ok = true;
    while (ok && pos < size && !run.in_root && !run.stopped) {
        ok = api_.Parse(parser_, data + pos, 1, 0) != expat::XML_STATUS_ERROR;
        ++pos;
    }
    // Pieces of at most 1 GiB keep the length within Parse's int: 3 GiB left takes three calls.
    const size_t chunk = (size_t)1 << 30;
    while (ok && !run.stopped && pos < size) {
        size_t n = size - pos < chunk ? size - pos : chunk;
        ok = api_.Parse(parser_, data + pos, (int)n, 0) != expat::XML_STATUS_ERROR;
        pos += n;
    }
    // Counts every byte given, even those skipped after a stop.
    fed_ += size;
    check(ok);
}

void Stream::finish() {
    if (broken_) return;
    bool ok = true;
    // A stopped parse skips the final Parse, but check() still throws its cause.
    if (!state_->stopped) ok = api_.Parse(parser_, "", 0, 1) != expat::XML_STATUS_ERROR;
    check(ok);
}

void parse(const expat::CAPI& table, const char* data, size_t size, Handler& handler, bool namespaces,
           const std::string& part) {
    Stream stream(table, handler, namespaces, part);
    stream.feed(data, size);
    stream.finish();
}

void parse_pieces(const expat::CAPI& table, const std::function<void(const pkg::Pieces&)>& produce, Handler& handler,
                  bool namespaces, const std::string& part) {
    Stream stream(table, handler, namespaces, part);
    produce([&](const char* data, size_t size) { stream.feed(data, size); });
    stream.finish();
}

const char* attribute(const char** attributes, const char* local_name, bool any_namespace) {
    for (const char** a = attributes; *a; a += 2) {
        const char* name = a[0];
        // Unless any_namespace, prefixed or namespaced names are skipped: "r:id" is not matched
        // for "id".
        if (!any_namespace && (std::strchr(name, ' ') || std::strchr(name, ':'))) continue;
        if (std::strcmp(local(name), local_name) == 0) return a[1];
    }
    return nullptr;
}

void escape_text(std::string& out, const char* s, size_t len) {
    // Unchanged runs are copied in bulk: "a<b" appends "a", "&lt;" and "b".
    size_t plain = 0;
    for (size_t i = 0; i < len; ++i) {
        const char* rep;
        switch (s[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;
        default: continue;
        }
        out.append(s + plain, i - plain);
        out.append(rep);
        plain = i + 1;
    }
    out.append(s + plain, len - plain);
}

// Tab, newline and carriage return are written as references so a reader's attribute value
// normalisation keeps them.
void escape_attribute(std::string& out, const char* s) {
    for (; *s; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default: out += *s;
        }
    }
}

}  // namespace tp::xml
