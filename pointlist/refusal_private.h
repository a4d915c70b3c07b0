// Why the element reader refuses a line, in words, for the programs over the library (the
// command-line tool and the Python package) that name the refused line to their users. Not
// installed.
#ifndef POINTKIT_POINTLIST_REFUSAL_PRIVATE_H
#define POINTKIT_POINTLIST_REFUSAL_PRIVATE_H

#include <string>

namespace mrkpriv {

// Why mrkGetElem refuses `piece` (one piece of an element line, as the reader gets it),
// following the reader's own steps: a size (strtod), a letter, coordinates (strtof) and, in
// colour lists, a colour (strtol). Empty when every step reads, so a refusal of the piece
// came from memory. May throw std::bad_alloc.
std::string whyElementRefused(const std::string &piece, bool isColor);

} // namespace mrkpriv

#endif
