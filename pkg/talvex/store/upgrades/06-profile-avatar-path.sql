-- v5 -> v6 (compatible with v5+): Add profile avatar path to contacts
ALTER TABLE talvex_contacts ADD COLUMN profile_avatar_path TEXT NOT NULL DEFAULT '';
