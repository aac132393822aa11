// placeholder until the user store lands
