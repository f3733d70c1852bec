// The general-purpose function library of the template language: dates,
// strings, lists, dictionaries, conversions, encodings, regular
// expressions, versions, keys and certificates (build target
// svc_template_funcs, which brings RE2, OpenSSL and zlib with it).
#pragma once

#include "service/template/funcs.h"

namespace svc::template_ {

// Adds every function of the library to `m`.
void RegisterLibrary(FuncMap& m);

// Every function of the library, built once per process: what the
// service's templates are parsed with.
const FuncMap& LibraryFuncs();

}  // namespace svc::template_
