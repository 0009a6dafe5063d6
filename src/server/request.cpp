/*
 * Turns the Error of a refusing middleware step into the response.
 */
#include "server/request.h"

namespace qm::server {

void Request::Fail(int status) {
  response_writer.headers.Set("Content-Type", "text/html");
  response_writer.status = status;
  response_writer.body = Error.message();
}

}  // namespace qm::server
