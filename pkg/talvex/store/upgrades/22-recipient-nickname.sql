-- v21 -> v22 (compatible with v13+): Add nickname to recipients
ALTER TABLE talvex_recipients ADD COLUMN nickname TEXT NOT NULL DEFAULT '';
