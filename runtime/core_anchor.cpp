// Keeps the core library non-empty while its areas are added one by one.
