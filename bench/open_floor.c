/* The floor of a direct delivery: what any launcher that keeps one instance
 * per session must do to hand a URL to an application that runs. It
 * connects to the session bus, takes a well-known name without queueing,
 * and calls org.freedesktop.Application.Open with the URL on the running
 * application's name, waiting for its answer, then exits.
 * Usage: open_floor BUS_NAME OBJECT_PATH URL */
#define _GNU_SOURCE
#include <stdio.h>
#include <systemd/sd-bus.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: open_floor BUS_NAME OBJECT_PATH URL\n");
    return 2;
  }
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_request_name(bus, "org.quorvel.BenchOpenFloor", 0) < 0) return 1;
  sd_bus_message* call = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, argv[1], argv[2],
                                         "org.freedesktop.Application", "Open");
  if (r >= 0) r = sd_bus_message_append(call, "as", 1, argv[3]);
  if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 0);
  if (r >= 0) r = sd_bus_call(bus, call, 25 * 1000000ULL, &error, NULL);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}
