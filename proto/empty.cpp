// Placeholder so the target has a source while the schema is empty.
