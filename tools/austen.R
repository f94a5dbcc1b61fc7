# Jane Austen's six novels (package janeaustenr) as a text analyst would
# take them: passages of 20 lines, the words that occur in 1% to 40% of the
# passages (rare words and the commonest function words left out), and log
# relative frequencies, log(1 + 1000 * count / words in the passage), which
# keep absent words at zero and so the matrix sparse. austen_matrix() gives
# list(x = that dgCMatrix, novel = each passage's novel, vocabulary = the
# number of distinct words). Used by tools/demo.R and bench/pca.R.
austen_matrix <- function() {
  novels <- c("Sense & Sensibility" = "sensesensibility", "Pride & Prejudice" = "prideprejudice",
              "Mansfield Park" = "mansfieldpark", "Emma" = "emma",
              "Northanger Abbey" = "northangerabbey", "Persuasion" = "persuasion")
  passages <- do.call(rbind, lapply(names(novels), function(title) {
    lines <- getExportedValue("janeaustenr", novels[[title]])
    lines <- lines[nzchar(lines)]
    data.frame(novel = title, passage = paste(title, (seq_along(lines) - 1L) %/% 20L), text = lines)
  }))
  words <- strsplit(tolower(passages$text), "[^a-z']+")
  words <- lapply(words, function(w) w[nzchar(w)])
  passage <- factor(passages$passage, levels = unique(passages$passage))
  novel_of <- factor(passages$novel[!duplicated(passage)], levels = names(novels))
  row <- rep(as.integer(passage), lengths(words))
  vocab <- sort(unique(unlist(words)))
  counts <- sparseMatrix(i = row, j = match(unlist(words), vocab), x = 1,
                         dims = c(nlevels(passage), length(vocab)), dimnames = list(NULL, vocab))
  share <- colSums(counts > 0) / nrow(counts)
  kept <- counts[, share >= 0.01 & share <= 0.4]
  relative <- kept
  relative@x <- log1p(1000 * relative@x / rowSums(counts)[relative@i + 1L])
  list(x = relative, novel = novel_of, vocabulary = length(vocab))
}
