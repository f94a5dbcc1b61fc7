client_crossprod <- function(x, s, c, y, threads = 0L) {
  .Call(C_client_crossprod, x, s, c, y, as.integer(threads))
}
client_product <- function(x, s, c, v, threads = 0L) {
  .Call(C_client_product, x, s, c, v, as.integer(threads))
}
client_stats <- function(x) .Call(C_client_stats, x)
client_statuses <- function(x) .Call(C_client_statuses, x)
