#' lormet: fast Brownian bridge movement models
#'
#' From GPS fixes with location errors to utilisation distributions, the
#' maximum-likelihood diffusion coefficient, encounters between two animals
#' and speed rasters. Start with [bb_track()], then [bb_diffusion()],
#' [bb_grid()] and [bb_ud()].
#'
#' @keywords internal
#' @useDynLib lormet
"_PACKAGE"
