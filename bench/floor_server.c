/* The least an HTTP/1.1 server pays on this machine for a request, for scripts/bench-http to set
 * the exporter's figures against: one epoll loop, per request one recv and one send of a fixed
 * answer, nothing parsed but the end of the header block and a "Connection: close". No real
 * server does less; what the exporter costs above it is its own work.
 *
 * usage: floor_server PORT   (on 127.0.0.1, until killed) */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kKeepAlive[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
static const char kClose[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "{\"status\":\"ok\"}\n";

static void Accept(int listener, int loop) {
  const int one = 1;
  for (;;) {
    const int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = client};
    if (epoll_ctl(loop, EPOLL_CTL_ADD, client, &event) != 0) close(client);
  }
}

/* Answers every whole request read; a request cut across two reads is not expected from the
 * load generator, whose requests are a few dozen bytes. */
static void Serve(int client) {
  char buffer[4096];
  const ssize_t n = recv(client, buffer, sizeof buffer - 1, 0);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) close(client);
    return;
  }
  buffer[n] = '\0';
  for (char* at = buffer; (at = strstr(at, "\r\n\r\n")) != NULL; at += 4) {
    if (strcasestr(buffer, "\r\nConnection: close\r\n") != NULL) {
      send(client, kClose, sizeof kClose - 1, MSG_NOSIGNAL);
      close(client);
      return;
    }
    send(client, kKeepAlive, sizeof kKeepAlive - 1, MSG_NOSIGNAL);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_server PORT\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("floor_server");
    return 1;
  }
  const int loop = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(loop, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event ready[128];
  for (;;) {
    const int count = epoll_wait(loop, ready, 128, -1);
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.fd == listener) {
        Accept(listener, loop);
      } else {
        Serve(ready[i].data.fd);
      }
    }
  }
}
