// Web console server thread.
#include "confighttp/confighttp.h"

#include "foundation/mail.h"

namespace confighttp {

  void start() {
    // No request is served yet: the thread lives as long as the host does.
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
    shutdown_event->view();
  }

}  // namespace confighttp
