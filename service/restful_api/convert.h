// Conversions that make documents read from the document store fit for
// JSON answers: "_id" keys become "id", and a document under "_id" (the
// group key of an aggregation result) is lifted into its parent.
//
// Only the unordered document form (M) and arrays are walked; a document
// in the ordered form (D) is left untouched with all of its contents.
// The conversions change documents the caller owns; they must not run on a
// document another thread is using.
#pragma once

#include <string>

#include "service/bson/bson.h"
#include "service/tools/error.h"

namespace svc::restful_api {

// Converts doc in place, at the top level: an "_id" document's entries are
// copied into doc (overwriting entries of the same key) and "_id" is
// removed; an "_id" object identifier moves to "id"; nested documents and
// arrays are converted by the two functions below. The error is always
// empty.
Error ConvertKeyID(bson::M& doc);

// Converts a nested document (no lifting of "_id" documents): an "_id"
// object identifier moves to "id"; nested documents and arrays are
// converted. root and key are handed down unchanged and play no part.
Result<bson::M> ConvertPrimitiveMapToID(const bson::M& root, const std::string& key, bson::M doc);

// A new array in which every document element and every array element is
// converted; all other elements, object identifiers included, are kept.
Result<bson::A> ConvertPrimitiveAToID(const bson::M& root, const std::string& key, const bson::A& arr);

}  // namespace svc::restful_api
