// The process-wide mail.
#include "foundation/mail.h"

namespace mail {

  safe::mail_t process_mail;

}  // namespace mail
