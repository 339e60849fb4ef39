// Placeholder translation unit: keeps the core library non-empty when a
// restricted build selects no module with a source file.
