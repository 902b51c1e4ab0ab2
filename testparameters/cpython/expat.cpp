/*
 * Fetches pyexpat's capsule table once and caches the pointer in a static. The pointer is stored
 * only after the magic string and the size check pass, so a failed import raises again on the next
 * call rather than being remembered.
 */
#include "cpython/expat.hpp"

#include "pyobj/ref.hpp"

#include <cstring>

namespace tp::cpython {

const expat::CAPI& expat_table() {
    static const char kCapsule[] = "pyexpat.expat_CAPI";
    static const char kMagic[] = "pyexpat.expat_CAPI 1.1";
    static const expat::CAPI* table = nullptr;
    if (table) return *table;
    auto* found = static_cast<const expat::CAPI*>(PyCapsule_Import(kCapsule, 0));
    if (!found) raise();
    if (!found->magic || std::strcmp(found->magic, kMagic) != 0 ||
        found->size < (int)offsetof(expat::CAPI, SetReparseDeferralEnabled))
        raise(PyExc_ImportError, "pyexpat's expat_CAPI capsule is not the table this module was built for");
    table = found;
    return *table;
}

}  // namespace tp::cpython
