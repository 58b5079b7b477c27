// Reads predicate format strings into trees. Recursive descent over a small tokenizer; every failure names the
// character position (0-based) where reading stopped.
#pragma once

#include "Error.h"
#include "PredicateNode.h"

#include <QVariantList>

namespace predicate {

// Deeper nesting than this is refused rather than risking the stack on hostile input.
constexpr int maximumNesting = 200;

PredicateNodePtr parsePredicate(const QString &format, const QVariantList &arguments, Error *error);

} // namespace predicate
