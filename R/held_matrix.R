# What a lazy_scale object holds of x, and how it gets there: a double base
# matrix or a checked dgCMatrix (a DelayedMatrix read, other classes
# converted), or row_blocks() as they are.

# list(x, form): the matrix as a lazy_scale object holds it, and the class
# of what was given.
lazy_matrix <- function(x) {
  form <- class(x)[[1]]
  if (inherits(x, "row_blocks")) return(list(x = x, form = form))
  if (is.data.frame(x)) {
    # as prcomp() takes them: numeric and logical columns only
    ok <- vapply(x, function(col) (is.numeric(col) || is.logical(col)) && is.null(dim(col)), logical(1))
    if (!all(ok)) {
      bad <- names(x)[!ok]
      stop(sprintf("`x` is a data frame with %d column%s that %s not numeric (%s%s); keep the numeric ones, for example x[vapply(x, is.numeric, TRUE)]",
                   length(bad), if (length(bad) > 1L) "s" else "", if (length(bad) > 1L) "are" else "is",
                   paste(sprintf("'%s'", utils::head(bad, 5)), collapse = ", "),
                   if (length(bad) > 5L) ", ..." else ""), call. = FALSE)
    }
    x <- as.matrix(x)
    if (!is.double(x)) storage.mode(x) <- "double"
    return(list(x = x, form = form))
  }
  if (is.matrix(x) && (is.numeric(x) || is.logical(x))) {
    check_cells(x)
    if (!is.double(x)) storage.mode(x) <- "double"
    return(list(x = x, form = form))
  }
  if (is.matrix(x)) {
    stop(sprintf("`x` is %s; a matrix must be numeric, integer or logical", describe(x)),
         call. = FALSE)
  }
  if (methods::is(x, "DelayedMatrix")) {
    need_matrix("a DelayedMatrix `x`")
    return(list(x = read_delayed(x), form = form))
  }
  if (inherits(x, "simple_triplet_matrix")) {
    need_matrix("a simple_triplet_matrix `x`")
    dn <- x$dimnames
    x <- csc_of(x)
    if (!is.null(dn)) {
      x@Dimnames <- lapply(dn, function(d) if (is.null(d)) NULL else as.character(d))
    }
    return(list(x = x, form = form))
  }
  if (methods::is(x, "SummarizedExperiment")) {
    stop(sprintf(paste("`x` is a %s, whose assays hold cells as columns; pass the cells as rows, for example",
                       "t(assay(x, \"logcounts\")[hvg, ]), or use scater::runPCA(x, BSPARAM = QuorvendParam())"),
                 class(x)[[1]]), call. = FALSE)
  }
  if (inherits(x, "Seurat")) {
    stop(paste("`x` is a Seurat object; pass the cells as rows of its normalised data, for example",
               "t(GetAssayData(x, slot = \"data\")[VariableFeatures(x), ])"), call. = FALSE)
  }
  if (!methods::is(x, "Matrix")) {
    stop("`x` must be a numeric, integer or logical matrix, a data frame, a Matrix object, a ",
         "simple_triplet_matrix, a DelayedMatrix (HDF5 or 10x files too) or row_blocks(); not ", describe(x),
         call. = FALSE)
  }
  need_matrix("a Matrix `x`")
  if (!methods::is(x, "sparseMatrix")) {
    return(lazy_matrix_dense(x, form))
  }
  if (class(x)[[1]] != "dgCMatrix") {
    if (own_class(x)) {
      dn <- x@Dimnames
      x <- csc_of(x)
      x@Dimnames <- dn
    } else {
      # Matrix's own conversion trusts the object's slots
      methods::validObject(x)
      x <- methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    }
  }
  list(x = x, form = form)
}

lazy_matrix_dense <- function(x, form) {
  # Matrix's own conversion trusts the object's slots
  methods::validObject(x)
  m <- as.matrix(x)
  if (!(is.numeric(m) || is.logical(m))) {
    stop(sprintf("`x` is %s; a matrix must be numeric, integer or logical", describe(m)),
         call. = FALSE)
  }
  storage.mode(m) <- "double"
  list(x = m, form = form)
}

# Whether x is of a class whose layout the package reads itself (the C++
# reader's list, so that both sides agree).
own_class <- function(x) {
  any(vapply(.Call(`_quorvend_class_names`), function(cls) methods::is(x, cls), logical(1)))
}

# A dgCMatrix with the entries that the sparse routine reads from x.
csc_of <- function(x) csc_of_parts(without_call(.Call(`_quorvend_as_csc`, x)))

# A dgCMatrix from checked parts list(Dim, i, p, x), slot by slot.
csc_of_parts <- function(parts) {
  m <- methods::new("dgCMatrix")
  m@Dim <- parts[[1]]
  m@i <- parts[[2]]
  m@p <- parts[[3]]
  m@x <- parts[[4]]
  m
}
