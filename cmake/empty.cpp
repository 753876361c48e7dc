// Keeps the object library of a folder without sources well-formed.
