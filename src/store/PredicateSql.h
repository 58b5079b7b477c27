// Compiles predicate trees to parameterised SQL over an entity's table (alias t0), mirroring the rules of the
// in-memory evaluator, and provides the SQL functions that compiled predicates call for [c]/[d] matching.
#pragma once

#include "Error.h"
#include "ManagedObjectModel.h"
#include "PredicateNode.h"

struct sqlite3;

namespace predicate {

bool compileToSql(const Predicate::Node &node, const EntityDescription &entity, SqlFragment &out, Error *error);

// bvn_fold(text, flags) -> folded text; bvn_match(op, flags, text, pattern) -> 0/1 (NULL when a side is NULL),
// op being unicodefolding::StringOp.
void registerSqlFunctions(sqlite3 *db);

} // namespace predicate
