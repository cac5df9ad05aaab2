-- v24 -> v25 (compatible with v13+): Add cache of unregistered users
CREATE TABLE talvex_unregistered_users (
	aci_uuid uuid PRIMARY KEY
);
