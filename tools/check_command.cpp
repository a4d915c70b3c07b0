// `pointkit check`: reads a whole list with the library's own readers and names the first
// line they refuse. Pictures (PNG, PNM) are read whole with the picture readers instead.
#include <cstdio>
#include <string>

#include "cli_input.h"
#include "commands.h"
#include "list_reader.h"
#include "pointlist/mrk.h"

namespace cli {

int runCheck(const std::string &path)
{
    Input input(path);
    if (!openOrReport(input)) return kBadInput;
    if (looksLikePicture(input.stream())) {
        Image *im = readPicture(input.stream(), 0, nullptr);
        if (im == nullptr) return fail(kBadInput, input.name() + ": " + imReadError());
        im_Free_(im, im->header->type);
        return kOk;
    }
    ListStream in(input.stream(), input.name(), false);
    ListHeader header;
    std::string message;
    if (!readListHeader(in, header, message)) return fail(kBadInput, message);
    strFree(header.comment);
    PointListElemRec elem{};
    unsigned char error = 0;
    while (mrkGetElem(&elem, header.isColor, in.stream(), &error) != nullptr) {
    }
    if (error != 0) return fail(kBadInput, elementRefusal(in, header.isColor != 0));
    if (std::ferror(input.stream())) return fail(kBadInput, "cannot read " + input.name());
    return kOk;
}

} // namespace cli
