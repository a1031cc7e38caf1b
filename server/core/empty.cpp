// Keeps the server library non-empty before its first source exists.
