// The function library: every group registers its functions here.
#include "service/template/funcs/library.h"

#include "service/template/funcs/internal/common.h"

namespace svc::template_ {

void RegisterLibrary(FuncMap& m) {
  funcs::RegisterStrings(m);
  funcs::RegisterConversions(m);
  funcs::RegisterLists(m);
  funcs::RegisterDates(m);
  funcs::RegisterEncodings(m);
  funcs::RegisterVersions(m);
  funcs::RegisterCrypto(m);
}

const FuncMap& LibraryFuncs() {
  static const FuncMap kFuncs = [] {
    FuncMap m;
    RegisterLibrary(m);
    return m;
  }();
  return kFuncs;
}

}  // namespace svc::template_
