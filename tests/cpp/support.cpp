#include "support.hpp"

#include <expat.h>

namespace unit {

// The room's table (laid out as CPython's pyexpat hands it out) filled with
// the system expat's own functions, whose types the table declares itself.
const tp::expat::CAPI& system_expat() {
    static tp::expat::CAPI table = [] {
        tp::expat::CAPI t{};
        static char magic[] = "pyexpat.expat_CAPI 1.1";
        t.magic = magic;
        t.size = (int)sizeof(tp::expat::CAPI);
        t.MAJOR_VERSION = XML_MAJOR_VERSION;
        t.MINOR_VERSION = XML_MINOR_VERSION;
        t.MICRO_VERSION = XML_MICRO_VERSION;
// (Through void(*)(): the two sides declare the same types under other names.)
#define UNIT_EXPAT(field, fn) t.field = reinterpret_cast<decltype(t.field)>(reinterpret_cast<void (*)()>(&fn))
        UNIT_EXPAT(ErrorString, XML_ErrorString);
        UNIT_EXPAT(GetErrorCode, XML_GetErrorCode);
        UNIT_EXPAT(GetErrorColumnNumber, XML_GetCurrentColumnNumber);
        UNIT_EXPAT(GetErrorLineNumber, XML_GetCurrentLineNumber);
        UNIT_EXPAT(Parse, XML_Parse);
        UNIT_EXPAT(ParserCreate_MM, XML_ParserCreate_MM);
        UNIT_EXPAT(ParserFree, XML_ParserFree);
        UNIT_EXPAT(SetCharacterDataHandler, XML_SetCharacterDataHandler);
        UNIT_EXPAT(SetCommentHandler, XML_SetCommentHandler);
        UNIT_EXPAT(SetDefaultHandlerExpand, XML_SetDefaultHandlerExpand);
        UNIT_EXPAT(SetElementHandler, XML_SetElementHandler);
        UNIT_EXPAT(SetNamespaceDeclHandler, XML_SetNamespaceDeclHandler);
        UNIT_EXPAT(SetProcessingInstructionHandler, XML_SetProcessingInstructionHandler);
        UNIT_EXPAT(SetUnknownEncodingHandler, XML_SetUnknownEncodingHandler);
        UNIT_EXPAT(SetUserData, XML_SetUserData);
        UNIT_EXPAT(SetStartDoctypeDeclHandler, XML_SetStartDoctypeDeclHandler);
        UNIT_EXPAT(SetEncoding, XML_SetEncoding);
        UNIT_EXPAT(SetHashSalt, XML_SetHashSalt);
#undef UNIT_EXPAT
        t.DefaultUnknownEncodingHandler = nullptr;
        t.SetReparseDeferralEnabled = nullptr;
        return t;
    }();
    return table;
}

}  // namespace unit
