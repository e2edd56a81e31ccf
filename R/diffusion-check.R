# The diffusion coefficient of the bridges as the verbs take it: built from
# what a user gives, checked the same way for every verb (checked_diffusion()),
# in the form the native bridge integrates, and the warning about a masked
# integrate().
#
# The native bridge takes the diffusion as an R function of time (seconds),
# vectorised, and integrates it along each segment by calling R's integrate()
# (evaluated in the global environment). A function that carries the
# attribute `lormet_constant`, a length-one double, is taken to be that
# constant everywhere: the native integral then forms the value R's
# integrate() gives for a constant in closed form, without calling R. Numbers
# become such marked functions here, and only these keep the attribute:
# checked_diffusion() drops it, and the `lormet_path` of a step function,
# from any function the package did not make, so that a function carrying
# a mark of its own is integrated as the function it is.

# A diffusion coefficient given as one non-negative number or as a function
# of time, as the native bridge wants it: a function. A number becomes a
# constant function marked with its value.
as_diffusion_function <- function(diffusion, arg = "diffusion") {
  if (is.function(diffusion)) return(diffusion)
  constant_function(as.double(check_number(diffusion, arg, min = 0)))
}

# The constant `value` at every time, marked with it.
constant_function <- function(value) {
  force(value)
  structure(function(t) rep(value, length(t)), lormet_constant = value)
}

# Whether `fn` is a constant of constant_function(): its closure, run in the
# package's namespace, returning the very value it is marked with. Such a
# function is what its mark says whoever handed it over; any other function
# carrying the mark is not.
is_package_constant <- function(fn) {
  mark <- attr(fn, "lormet_constant", exact = TRUE)
  env <- environment(fn)
  is.double(mark) && length(mark) == 1L && is.environment(env) &&
    identical(parent.env(env), environment(constant_function)) &&
    identical(body(fn), quote(rep(value, length(t)))) && identical(names(formals(fn)), "t") &&
    identical(get0("value", envir = env, inherits = FALSE), mark)
}

# The marks the native integral reads, which only the package's own
# constant and path functions may carry.
native_marks <- c("lormet_constant", "lormet_path")

# The one check of a diffusion for every verb: a non-negative number or a
# function of time. A function is wrapped so that every value it gives the
# bridges (at the states, and inside the integrals between fixes) is checked:
# one number per time, finite and non-negative, or an error naming `arg`.
# The wrapper keeps the function's attributes but the marks that the native
# integral reads (see is_package_constant()); a constant of the package is
# returned as it is.
# With `fix_times`, the function is also called once at the fix times, so
# that a function that is not vectorised or is wrong at a fix stops before
# any native work starts; every verb passes them, so that a function is
# accepted or refused alike whether or not a verb's integrals reach a fix.
checked_diffusion <- function(diffusion, arg = "diffusion", fix_times = NULL) {
  if (!is.function(diffusion) && !is.numeric(diffusion)) {
    stop_arg(arg, "must be a non-negative number or a function of time, not ",
             describe_type(diffusion))
  }
  # A path goes to the native bridge as it is, for its pieces' closed form.
  if (inherits(diffusion, "bb_diffusion_path")) return(checked_diffusion_path(diffusion, arg))
  fn <- as_diffusion_function(diffusion, arg)
  if (!is.function(diffusion) || is_package_constant(fn)) return(fn)
  if (!is.null(fix_times)) check_diffusion_at_fixes(fn, fix_times, arg)
  checked <- function(t) {
    value <- fn(t)
    if (!is.numeric(value) || length(value) != length(t)) {
      stop_arg(arg, "must return one number per time; given ", length(t),
               " times it returned ", describe_type(value))
    }
    bad <- which(!(value >= 0) | !is.finite(value))
    if (length(bad)) {
      stop_arg(arg, "must return finite non-negative values; at time ",
               format(t[bad[1]], digits = 15), " it returned ", describe_value(value[bad[1]]))
    }
    value
  }
  # Marks the package did not set are dropped: the function is integrated
  # through R as itself.
  kept <- attributes(fn)
  kept <- kept[setdiff(names(kept), c("srcref", native_marks))]
  attributes(checked) <- kept
  checked
}

check_diffusion_at_fixes <- function(fn, times, arg) {
  values <- fn(times)
  if (!is.numeric(values) || length(values) != length(times)) {
    stop_arg(arg, "must return one number per time; given ", length(times),
             " fix times it returned ", describe_type(values))
  }
  bad <- which(!is.finite(values) | values < 0)
  if (length(bad)) {
    stop_arg(arg, sprintf(paste("must return finite non-negative values; at time %s (fix %d)",
                                "it returned %s"),
                          format(times[bad[1]]), bad[1], describe_value(values[bad[1]])))
  }
  invisible(values)
}

# Whether the native bridge integrates a diffusion function through R's
# integrate(): not for a marked constant, nor for a piecewise-constant path.
integrates_in_r <- function(fn) {
  is.null(attr(fn, "lormet_constant", exact = TRUE)) &&
    is.null(attr(fn, "lormet_path", exact = TRUE))
}

# The native bridge calls `integrate` in the global environment, so a user's
# own function of that name there replaces R's in every bridge integral,
# silently changing the results. Verbs that will integrate a function through
# R warn once about it, naming the function found.
warn_if_integrate_masked <- function(diffusions) {
  if (!any(vapply(diffusions, integrates_in_r, logical(1)))) return(invisible(FALSE))
  found <- get0("integrate", envir = globalenv(), mode = "function")
  if (is.null(found) || identical(found, stats::integrate)) return(invisible(FALSE))
  where <- find_integrate(found)
  warn_lormet(sprintf(paste("`integrate` %s is not stats::integrate(): the bridges call",
                            "`integrate` from the global environment, so it replaces R's own in",
                            "every integral of the diffusion; remove it (rm(integrate)) for R's",
                            "results"), where),
              "lormet_warning_masked_integrate", where = where)
  invisible(TRUE)
}

# Where the `integrate` seen from the global environment lives, for messages.
find_integrate <- function(found) {
  env <- globalenv()
  while (!identical(env, emptyenv())) {
    if (exists("integrate", envir = env, mode = "function", inherits = FALSE)) {
      name <- environmentName(env)
      return(if (identical(env, globalenv())) "in the global environment"
             else sprintf("in %s", if (nzchar(name)) name else "an attached environment"))
    }
    env <- parent.env(env)
  }
  "in the search path"
}
