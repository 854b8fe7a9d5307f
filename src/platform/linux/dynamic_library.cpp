// Optional libraries are opened at run time: the first loadable name of a
// list, then a table of entry points where one miss fails the table.
#include "platform/linux/services.h"

#include <dlfcn.h>
#include <sstream>

#include "foundation/logging.h"

namespace platf {

  void *open_first_library(const std::vector<const char *> &libs) {
    for (const char *name : libs) {
      if (void *handle = dlopen(name, RTLD_LAZY)) {
        return handle;
      }
    }

    std::ostringstream names;
    for (std::size_t i = 0; i < libs.size(); ++i) {
      names << (i ? ", " : "") << libs[i];
    }
    QM_LOG(error) << "Couldn't find any of the following libraries: [" << names.str() << "]";
    return nullptr;
  }

  int load_symbols(void *handle, const std::vector<std::pair<const char *, apiproc *>> &symbols) {
    int result = 0;
    for (const auto &[name, slot] : symbols) {
      // A null handle would make dlsym search the whole process.
      *slot = handle ? reinterpret_cast<apiproc>(dlsym(handle, name)) : nullptr;
      if (!*slot) {
        QM_LOG(error) << "Couldn't find function: " << name;
        result = -1;
      }
    }
    return result;
  }

}  // namespace platf
