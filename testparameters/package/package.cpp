/*
 * Keeps one Entry per archive entry, looked up by lowered name, and reads each entry's bytes when
 * first asked for, then keeps them. The parse functions give expat either those whole bytes or the
 * archive's pieces. Relationships and content types are parsed once and cached. add carries
 * another package's entry over with its bytes loaded. write copies or replaces every entry in
 * order from the archive that holds it. After close, an entry whose bytes were not read before
 * throws Error.
 */
#include "package/package.hpp"

#include "package/error.hpp"
#include "package/text.hpp"

namespace tp::pkg {

Package::Package(std::unique_ptr<Archive> archive, const expat::CAPI& table, std::string shown_name)
    : expat(table), shown(std::move(shown_name)), archive_(std::move(archive)) {
    for (size_t i = 0; i < archive_->size(); ++i) {
        Entry e;
        e.name = archive_->name(i);
        e.origin = archive_.get();
        e.index = i;
        // emplace keeps the first of names equal but for case, so find returns that entry; later
        // ones stay in entries and are written.
        index_.emplace(lower(e.name), entries.size());
        entries.push_back(std::move(e));
    }
}

Entry* Package::find(const std::string& part) {
    auto it = index_.find(lower(part));
    return it == index_.end() ? nullptr : &entries[it->second];
}

const std::string* Package::bytes(const std::string& part) {
    Entry* e = find(part);
    if (!e) return nullptr;
    // Loaded once; after close only parts already read give bytes.
    if (!e->loaded) {
        if (!archive_) throw Error(shown, e->name + ": the package is closed");
        e->data = e->origin->read(e->index);
        e->loaded = true;
    }
    return &e->data;
}

void Package::pieces(const std::string& part, const Pieces& each) {
    Entry* e = find(part);
    if (!e) return;
    // Bytes already held go to `each` as one piece.
    if (e->loaded) return each(e->data.data(), e->data.size());
    if (!archive_) throw Error(shown, e->name + ": the package is closed");
    e->origin->read_pieces(e->index, each);
}

void Package::parse_streamed(const std::string& part, xml::Handler& h, bool namespaces) {
    // A missing part gives no events and starts no parser.
    if (!find(part)) return;
    xml::parse_pieces(expat, [&](const Pieces& each) { pieces(part, each); }, h, namespaces, shown + ": " + part);
}

void Package::parse(const std::string& part, xml::Handler& h, bool namespaces) {
    const std::string* data = bytes(part);
    if (!data) return;
    xml::parse(expat, data->data(), data->size(), h, namespaces, shown + ": " + part);
}

std::string Package::rewrite(const std::string& part, xml::Rewriter& r) {
    // Parsed without namespace resolution; r.out is moved out, not copied.
    parse(part, r, false);
    return std::move(r.out);
}

const std::vector<Relationship>& Package::relationships(const std::string& part) {
    // Keyed by the lowered relationships part name, which add erases by.
    const std::string holder = lower(rels_part(part));
    auto known = relationships_.find(holder);
    if (known != relationships_.end()) return known->second;
    RelationshipsReader h(part);
    parse(rels_part(part), h);
    return relationships_.emplace(holder, std::move(h.out)).first->second;
}

const ContentTypes& Package::content_types() {
    if (!types_read_) {
        // Set before parsing, so a parse that throws is not run again; later calls return types_
        // as it stands.
        types_read_ = true;
        parse(kContentTypesPart, types_);
    }
    return types_;
}

bool Package::declares_macros() {
    read_workbook();
    return is_macro_workbook_type(content_type(workbook_part));
}

void Package::add(Package& from, const Entry& entry) {
    Entry e;
    e.name = entry.name;
    e.origin = entry.origin;
    e.index = entry.index;
    // The bytes are read from `from` now, so it must be open unless the entry was loaded there
    // already.
    const std::string* data = from.bytes(entry.name);
    e.data = data ? *data : std::string();
    e.loaded = true;
    relationships_.erase(lower(e.name));  // a relationships part may come with it
    // An entry already indexed under the same lowered name keeps the lookup.
    index_.emplace(lower(e.name), entries.size());
    entries.push_back(std::move(e));
}

void Package::close() {
    if (!archive_) return;
    archive_->close();
    archive_.reset();
}

void Package::write(ArchiveWriter& out, const std::unordered_map<std::string, std::string>& replacement) {
    for (Entry& e : entries) {
        // Replacements are matched by exact entry name, not lowered. Entries without one, added
        // ones included, are copied from their origin archive.
        auto r = replacement.find(e.name);
        if (r != replacement.end())
            out.replace(*e.origin, e.index, r->second);
        else
            out.copy(*e.origin, e.index);
    }
    out.finish();
}

}  // namespace tp::pkg
