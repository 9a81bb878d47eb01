"""Browser sessions: the actions a session's browser server carries out."""
