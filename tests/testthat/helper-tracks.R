# Tests build tracks without a location error on purpose (a few fixes by
# hand, exact geometry), and bb_track() says each time that their fixes are
# taken as exact. That message (lormet_message_no_error) is quieted here for
# every test; the tests of the message itself call lormet::bb_track().
bb_track <- function(...) {
  withCallingHandlers(lormet::bb_track(...),
                      lormet_message_no_error = function(m) invokeRestart("muffleMessage"))
}
